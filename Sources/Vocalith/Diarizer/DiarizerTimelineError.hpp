/*
 * Error for a flat prediction list whose length cannot be split into whole frames of the speaker
 * count. It records which list was wrong, its length and the speaker count. The constructor is
 * private, so callers must use one of the two factories.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

class DiarizerTimelineError : public Error {
public:
    enum class Kind { misalignedFinalizedPredictions, misalignedTentativePredictions };

    static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count, std::int64_t numSpeakers) {
        return {Kind::misalignedFinalizedPredictions, "finalized", count, numSpeakers};
    }
    static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count, std::int64_t numSpeakers) {
        return {Kind::misalignedTentativePredictions, "tentative", count, numSpeakers};
    }

    Kind kind() const noexcept { return kind_; }
    std::int64_t count() const noexcept { return count_; }
    std::int64_t numSpeakers() const noexcept { return numSpeakers_; }

private:
    // For example, count 10 with 4 speakers reads "The number of finalized predictions (10) isn't
    // a multiple of the speaker count (4)."
    DiarizerTimelineError(Kind kind, const char* which, std::int64_t count, std::int64_t numSpeakers)
        : Error(std::string("The number of ") + which + " predictions (" + std::to_string(count) + ") isn't a " +
                "multiple of the speaker count (" + std::to_string(numSpeakers) + ")."),
          kind_(kind), count_(count), numSpeakers_(numSpeakers) {}

    Kind kind_;
    std::int64_t count_;
    std::int64_t numSpeakers_;
};

}  // namespace vocalith
