#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "Vocalith/Shared/AudioSampleSource.hpp"

namespace quillet {

// A decoded track of 16 kHz mono float samples kept in a temporary file that has no name from the start,
// so it vanishes when closed, even after a crash. Filled once, then read by any number of readers at
// the same time (positional reads share no file position).
class SampleFile : public vocalith::AudioSampleSource {
public:
    // Throws EngineError "processing_failed".
    SampleFile();
    ~SampleFile() override;
    SampleFile(const SampleFile&) = delete;
    SampleFile& operator=(const SampleFile&) = delete;

    // The whole file decoded (see Audio::forEachBlock).
    static std::shared_ptr<SampleFile> decoding(const std::filesystem::path& url);

    // Throws EngineError "processing_failed"; the count grows only once every byte is written.
    void append(std::span<const float> samples);

    std::int64_t sampleCount() const override { return sampleCount_; }
    // Copies min(count, sampleCount - max(offset, 0)) samples from max(offset, 0) into the front of
    // `destination` (which must hold at least `count`); an empty range copies nothing. Throws
    // EngineError "processing_failed".
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

private:
    int fd_ = -1;
    std::int64_t sampleCount_ = 0;
};

}  // namespace quillet
