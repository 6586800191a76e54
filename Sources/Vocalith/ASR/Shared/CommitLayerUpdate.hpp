#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Vocalith/ASR/Shared/CommitReason.hpp"

namespace vocalith {

// A snapshot of the punctuation commit layer: the text that will not change again, the tail that may,
// and what to display.
struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;
    // The commit this update reports; none for a partial result without a commit point, and for a reset.
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;
};

}  // namespace vocalith
