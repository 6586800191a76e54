/*
 * Builds a canonical 44-byte RIFF/WAVE header followed by the sample data, in memory, then writes
 * it in one step with writeFile. Float output stores each sample's bytes as they are. Integer
 * output clamps each sample to [-1, 1] and scales it to 16 bits.
 */
#include "Support/WavFile.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "Support/TempDir.hpp"

namespace quillet::test {

void writeWavFile(const std::filesystem::path& path, int rate, int channels, const std::vector<float>& interleaved,
                  bool asFloat) {
    const int width = asFloat ? 4 : 2;
    std::string data;
    data.reserve(interleaved.size() * static_cast<std::size_t>(width));
    for (const float x : interleaved) {
        if (asFloat) {
            data.append(reinterpret_cast<const char*>(&x), 4);
        } else {
            // For example, 0.5 becomes lround(16383.5) = 16384, and -1.5 is clamped first, giving
            // -32767.
            const auto v = static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
            data.append(reinterpret_cast<const char*>(&v), 2);
        }
    }
    const auto dataBytes = static_cast<std::uint32_t>(data.size());
    std::string header;
    // Writes the n low bytes of v, lowest first, as RIFF requires.
    const auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) header += static_cast<char>(v >> (8 * i));
    };
    header += "RIFF";
    // 36 counts "WAVE" (4), the fmt chunk header (8) and body (16), and the data chunk header (8).
    put(dataBytes + 36, 4);
    header += "WAVEfmt ";
    put(16, 4);
    // Format code 3 is IEEE float and 1 is integer PCM.
    put(asFloat ? 3 : 1, 2);
    put(static_cast<std::uint32_t>(channels), 2);
    put(static_cast<std::uint32_t>(rate), 4);
    // Byte rate: 16000 Hz mono 16-bit gives 16000 * 1 * 2 = 32000.
    put(static_cast<std::uint32_t>(rate * channels * width), 4);
    put(static_cast<std::uint32_t>(channels * width), 2);
    put(static_cast<std::uint32_t>(width * 8), 2);
    header += "data";
    put(dataBytes, 4);
    writeFile(path, header + data);
}

}  // namespace quillet::test
