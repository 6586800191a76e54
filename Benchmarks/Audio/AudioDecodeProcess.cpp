// Our side of the whole-process decoding comparison: decodes a file to 16 kHz mono float, as the
// library does, and writes the samples to standard output as ffmpeg's "-f f32le -" does.
#include <cstdio>
#include <exception>

#include "Vocalith/Shared/AudioConverter.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s AUDIO-FILE\n", argv[0]);
        return 2;
    }
    try {
        const std::vector<float> samples = vocalith::AudioConverter().resampleAudioFile(argv[1]);
        if (std::fwrite(samples.data(), sizeof(float), samples.size(), stdout) != samples.size()) return 1;
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
