/*
 * Maps each of three end-of-utterance chunk sizes to the fixed numbers the streaming path needs:
 * sample window, hop between windows, mel frame count, decoder output frames per chunk, pre-cache
 * width, model subdirectory and download repo. Each numeric property goes through pick, which
 * selects by kind. For example, the 160 ms size has a 2560-sample window and a 1280-sample shift,
 * so consecutive chunks overlap by 1280 samples; the 1280 ms size has window and shift both 20480,
 * so its chunks do not overlap.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// Chunk geometries of the end-of-utterance streaming models, in 16 kHz samples. The 320 ms size's
// window is 630 ms long, and that is the duration it reports.
class StreamingChunkSize : public RawValueEnumeration<StreamingChunkSize> {
  public:
    enum class Kind { ms160, ms320, ms1280 };

    using RawValueEnumeration::RawValueEnumeration;

    static const StreamingChunkSize ms160, ms320, ms1280;

    static const std::array<StreamingChunkSize, 3>& allCases() {
        static constexpr std::array<StreamingChunkSize, 3> cases{Kind::ms160, Kind::ms320, Kind::ms1280};
        return cases;
    }

    int64_t durationMs() const { return pick(160, 630, 1280); }
    int64_t chunkSamples() const { return pick(2560, 10080, 20480); }
    // How far the stream advances per chunk; processChunk adds this to totalSamplesProcessed_ and
    // uses it for token timing.
    int64_t shiftSamples() const { return pick(1280, 5120, 20480); }
    int64_t melFrames() const { return pick(17, 64, 129); }
    int64_t validOutputLen() const { return pick(2, 4, 16); }
    int64_t preCacheSize() const { return pick(16, 9, 16); }
    // Named from the nominal size, so ms320 gives "320ms" even though durationMs reports 630.
    std::string modelSubdirectory() const { return std::to_string(pick(160, 320, 1280)) + "ms"; }
    Repo repo() const {
        switch (kind()) {
            case Kind::ms160:
                return Repo::parakeetEou160;
            case Kind::ms320:
                return Repo::parakeetEou320;
            case Kind::ms1280:
                break;
        }
        return Repo::parakeetEou1280;
    }

  private:
    // ms1280 is handled after the switch, so the function returns a value on every path.
    int64_t pick(int64_t a, int64_t b, int64_t c) const {
        switch (kind()) {
            case Kind::ms160:
                return a;
            case Kind::ms320:
                return b;
            case Kind::ms1280:
                break;
        }
        return c;
    }
};

inline constexpr StreamingChunkSize StreamingChunkSize::ms160{Kind::ms160};
inline constexpr StreamingChunkSize StreamingChunkSize::ms320{Kind::ms320};
inline constexpr StreamingChunkSize StreamingChunkSize::ms1280{Kind::ms1280};

}  // namespace vocalith
