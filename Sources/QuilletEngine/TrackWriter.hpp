#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillet {

// One recorded track (mic or system) stored as 16 kHz mono 16-bit WAV chunks of at most 30 s, joined
// into "<name>.wav" when the recording finishes. A chunk is named only once it has its header, and its
// sizes follow its samples a step at a time, so that every chunk on disk is a whole WAV file, also
// after a crash, whose header may leave out at most the last step; the join goes by each chunk's
// length, not its header. No file the writer did not make is ever replaced. Capture never stops for a file
// error: samples the disk refused still count on the track's clock, and the writer keeps the first failure
// for the session to report. The finished file holds silence where samples were lost, so that every later
// sample stays at its place on the clock and the two tracks of a recording line up.
class TrackWriter {
  public:
    static constexpr std::int64_t chunkLimit = 480'000;
    // After a chunk could not be made or written, the samples of one second are dropped before the
    // next try: a full disk costs one attempt a second, not one file per write.
    static constexpr std::int64_t retryAfter = 16'000;
    static constexpr std::size_t headerSize = 44;
    // Chunk names already taken in the folder that one rotation passes over before it gives up.
    static constexpr std::int64_t maxTakenChunkNames = 100;
    // The most samples written in one step before the sizes that count them: how far a chunk's header
    // may trail its samples while they land (or after a crash between the two).
    static constexpr std::int64_t sizesLagLimit = 16'000;
    // The largest data size the 32-bit RIFF size field can describe.
    static constexpr std::uint64_t maxDataBytes = 0xFFFF'FFFFull - 36;

    // The writer's positional writes (chunk headers and samples) go through `write`, which behaves
    // as pwrite(2).
    using WriteFunction = std::function<ssize_t(int fd, const void* bytes, std::size_t size, off_t offset)>;

    TrackWriter(std::string name, std::filesystem::path dir, WriteFunction write = ::pwrite);
    ~TrackWriter();
    TrackWriter(const TrackWriter&) = delete;
    TrackWriter& operator=(const TrackWriter&) = delete;

    static std::array<std::uint8_t, headerSize> header(std::uint32_t dataBytes);
    static std::int16_t pcm16(float sample);

    // Guards everything below; held by callers of the *Locked operations.
    std::mutex& lock() { return lock_; }

    void writeLocked(std::span<const float> samples);
    // Joins the chunks into "<name>.wav" (written under a temporary name, then renamed) with silence in
    // place of lost samples, removes the chunks and returns the finished path. Throws on a file error, a
    // track too long for one WAV file or a "<name>.wav" that is already there; the chunks then stay on disk.
    std::filesystem::path finish();

    const std::string& name() const { return name_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::int64_t chunkIndexLocked() const { return chunkIndex_; }
    std::int64_t chunkSamplesLocked() const { return chunkSamples_; }
    // Every sample handed to the writer, stored or lost: the track's position on the recording's
    // clock, which must go on even while the disk refuses samples.
    std::int64_t totalSamplesLocked() const { return totalSamples_; }
    const std::vector<std::filesystem::path>& chunksLocked() const { return chunks_; }

    // Level meter sums of captured audio (padding excluded).
    void addToMeterLocked(double sumSquares, std::int64_t count) {
        sumSquares_ += sumSquares;
        meterCount_ += count;
    }
    double sumSquaresLocked() const { return sumSquares_; }
    std::int64_t meterCountLocked() const { return meterCount_; }
    void resetMeterLocked() {
        sumSquares_ = 0;
        meterCount_ = 0;
    }

    // Samples that could not be stored (also in the total), and the first failure's text (handed
    // out once).
    std::int64_t lostSamplesLocked() const { return lostSamples_; }
    std::optional<std::string> takeFailureLocked();

  private:
    void rotateLocked();
    // Rewrites the open chunk's size fields for `samples`.
    void updateSizesLocked(std::int64_t samples);
    // A new file in the folder that no one sees yet: unnamed, or where the file system cannot make
    // one, under a hidden temporary name put in `temporary`. -1 with errno on failure.
    int openUnnamedLocked(std::filesystem::path& temporary) const;
    void closeChunkLocked();
    void recordFailureLocked(const std::string& what, int error);
    void loseLocked(std::int64_t count);

    std::size_t writeAt(int fd, const std::uint8_t* bytes, std::size_t size, off_t offset) const;

    std::string name_;
    std::filesystem::path dir_;
    WriteFunction write_;
    std::int64_t chunkIndex_ = 0;
    int handle_ = -1;
    std::int64_t chunkSamples_ = 0;
    std::int64_t totalSamples_ = 0;
    std::vector<std::filesystem::path> chunks_;
    std::mutex lock_;
    double sumSquares_ = 0;
    std::int64_t meterCount_ = 0;
    std::int64_t lostSamples_ = 0;
    // Lost spans, in order: `count` samples missing after the first `at` stored samples of the track.
    struct Gap {
        std::int64_t at;
        std::int64_t count;
    };
    std::vector<Gap> gaps_;
    std::int64_t storedSamples_ = 0;
    std::int64_t retryIn_ = 0;  // samples to drop before the next try to make a chunk
    std::optional<std::string> failure_;
    bool failureReported_ = false;
};

}  // namespace quillet
