/*
 * Reads control lines from standard input on a background thread and implements the mix and encode
 * commands, which both produce AAC files. mix decodes the microphone and system tracks through
 * SampleFile, sums them block by block at 0.8 gain each over the longer track's length, and
 * streams the result into Audio::writeAac. encode streams one decoded file straight through. Both
 * check their inputs and refuse an output that names an input before anything is written, then
 * report the written file's absolute path, duration in milliseconds and size.
 */
#include "QuilletEngine/Capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/Engine.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/SampleFile.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace quillet {

void readControl(std::function<void(const std::string&)> handler) {
    std::thread([handler = std::move(handler)] {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // A read interrupted by a signal is retried; end of input (0) or any other error ends
            // the loop.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0;
            // Each complete line is handed over and start moves past its newline; whatever follows
            // the last newline stays pending for the next read.
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                handler(vocalith::StringUtils::trimmed(pending.substr(start, end - start)));
            }
            pending.erase(0, start);
        }
        // A last line without a newline is still delivered before the closing "stop".
        if (!pending.empty()) handler(vocalith::StringUtils::trimmed(pending));
        handler("stop");
    }).detach();
}

namespace {

constexpr std::int64_t mixBlock = 65'536;
constexpr float mixGain = 0.8f;

std::int64_t durationMs(std::int64_t samples) {
    // Truncates toward zero: 24,000 samples give 1500 ms, and a single sample gives 0.
    return static_cast<std::int64_t>(static_cast<double>(samples) / Audio::sampleRate * 1000.0);
}

std::int64_t fileSize(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // A size that cannot be read is reported as 0 rather than thrown.
    return error ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

MixResult mix(const Args& args) {
    const auto micUrl = Audio::checkReadable(args.required("--mic"));
    const auto systemUrl = Audio::checkReadable(args.required("--system"));
    const std::filesystem::path out(args.required("--out"));
    refuseWritingOverInputs(args, "--out", {micUrl, systemUrl});

    const auto mic = SampleFile::decoding(micUrl);
    const auto system = SampleFile::decoding(systemUrl);
    // The shorter track is zero-padded in effect: the buffers are cleared before each copy, so
    // whatever copySamples leaves unwritten is silence.
    const std::int64_t total = std::max(mic->sampleCount(), system->sampleCount());
    if (total <= 0) throw EngineError::inputUnreadable("Both tracks are empty");

    Audio::writeAac(out, [&](const Audio::Emit& emit) {
        std::vector<float> a(mixBlock);
        std::vector<float> b(mixBlock);
        std::vector<float> mixed(mixBlock);
        for (std::int64_t start = 0; start < total; start += mixBlock) {
            // A total of 100,000 samples gives blocks of 65,536 and 34,464.
            const std::int64_t count = std::min(mixBlock, total - start);
            std::fill(a.begin(), a.end(), 0.0f);
            std::fill(b.begin(), b.end(), 0.0f);
            mic->copySamples(a.data(), start, count);
            system->copySamples(b.data(), start, count);
            // Sums past [-1, 1] are left as they are here; the AAC writer clamps them.
            for (std::int64_t i = 0; i < count; ++i) mixed[i] = a[i] * mixGain + b[i] * mixGain;
            emit(std::span<const float>(mixed.data(), static_cast<std::size_t>(count)));
        }
    });
    const auto absolute = absolutePath(out);
    return {absolute.string(), durationMs(total), fileSize(absolute)};
}

MixResult encode(const Args& args) {
    const auto input = Audio::checkReadable(args.required("--input"));
    const std::filesystem::path out(args.required("--out"));
    refuseWritingOverInputs(args, "--out", {input});
    std::int64_t count = 0;
    Audio::writeAac(out, [&](const Audio::Emit& emit) {
        Audio::forEachBlock(input, [&](std::span<const float> block) {
            // count tallies the decoded 16 kHz samples, from which the reported duration is
            // derived.
            count += static_cast<std::int64_t>(block.size());
            emit(block);
        });
    });
    const auto absolute = absolutePath(out);
    return {absolute.string(), durationMs(count), fileSize(absolute)};
}

}  // namespace quillet
