#pragma once

#include <cstdint>
#include <optional>

namespace vocalith {

// Speaker-count limits reconciled with the number of training embeddings.
struct SpeakerCountConstraints {
    std::optional<int64_t> numSpeakers;
    int64_t minSpeakers = 1;
    int64_t maxSpeakers = 1;

    static SpeakerCountConstraints resolve(int64_t numEmbeddings, std::optional<int64_t> numSpeakers,
                                           std::optional<int64_t> minSpeakers, std::optional<int64_t> maxSpeakers);
};

}  // namespace vocalith
