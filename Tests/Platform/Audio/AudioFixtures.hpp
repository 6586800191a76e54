#pragma once

// Audio files for tests, made with the ffmpeg command-line tool, and checks on decoded signals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFileReader.hpp"

namespace quillet::test::audio {

// Runs `ffmpeg -y <arguments> <output>`; fails the test when it does not succeed.
inline void runFfmpeg(const std::string& arguments, const std::filesystem::path& output) {
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments + " '" + output.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A sine of `frequency` Hz at amplitude 0.5 on every channel.
inline void makeSine(const std::filesystem::path& output, int rate, int channels, double seconds,
                     const std::string& codecArguments, double frequency = 440.0) {
    std::string pan = "pan=" + std::to_string(channels) + "c";
    for (int c = 0; c < channels; ++c) pan += "|c" + std::to_string(c) + "=c0";
    runFfmpeg("-f lavfi -i \"aevalsrc=0.5*sin(2*PI*" + std::to_string(frequency) + "*t):s=" + std::to_string(rate) +
                  ":d=" + std::to_string(seconds) + "\" -af \"" + pan + "\" " + codecArguments,
              output);
}

// Overwrites `count` bytes at `offset` with `value`, little-endian: for headers that lie.
inline void patchLittleEndian(const std::filesystem::path& path, std::streamoff offset, uint64_t value, int count) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    for (int i = 0; i < count; ++i) file.put(static_cast<char>(value >> (8 * i)));
    ASSERT_TRUE(file.good()) << path;
}

// Half a second of 16 kHz FLAC whose stream header claims `frames` frames.
inline void makeFlacClaiming(const std::filesystem::path& output, uint64_t frames) {
    makeSine(output, 16000, 1, 0.5, "-c:a flac");
    // The total is the low 36 bits of STREAMINFO's bytes 13 to 17 (file bytes 21 to 25), big-endian.
    std::fstream file(output, std::ios::in | std::ios::out | std::ios::binary);
    char bytes[5];
    file.seekg(21);
    file.read(bytes, 5);
    bytes[0] = static_cast<char>((bytes[0] & 0xf0) | ((frames >> 32) & 0x0f));
    for (int i = 1; i < 5; ++i) bytes[i] = static_cast<char>(frames >> (8 * (4 - i)));
    file.seekp(21);
    file.write(bytes, 5);
    ASSERT_TRUE(file.good()) << output;
}

// A kilobyte figure of this process from /proc/self/status: "VmHWM" (peak resident) or "VmPeak"
// (peak address space, which counts memory reserved but never touched).
inline long statusKilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}

// Decodes the file once with the reader alone (whatever its outcome), so that loading the backend and
// starting its decoder threads do not count in a later measurement of the process's memory.
inline void warmUpDecoding(const std::filesystem::path& path) {
    try {
        platform::audio::AudioFileReader reader(path);
        platform::audio::PcmBuffer buffer(reader.outputFormat(), 4096);
        while (reader.read(buffer, 4096) > 0) {
        }
    } catch (const platform::audio::AudioError&) {
    }
}

struct SineFit {
    double amplitude = 0;
    double residualRms = 0;  // what is left after removing the fitted sine
};

// Least-squares fit of a sine of the given frequency over the middle of the signal (edges skipped).
inline SineFit fitSine(const std::vector<float>& x, double rate, double frequency) {
    const size_t skip = x.size() / 10;
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t i = skip; i + skip < x.size(); ++i) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        const double s = std::sin(phase), c = std::cos(phase);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    double residual = 0;
    size_t n = 0;
    for (size_t i = skip; i + skip < x.size(); ++i, ++n) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        const double e = x[i] - (a * std::sin(phase) + b * std::cos(phase));
        residual += e * e;
    }
    return {std::hypot(a, b), n ? std::sqrt(residual / n) : 0.0};
}

}  // namespace quillet::test::audio
