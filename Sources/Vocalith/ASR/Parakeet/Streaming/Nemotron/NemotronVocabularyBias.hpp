#pragma once

#include <cstdint>

namespace vocalith {

// The custom-vocabulary logit bias of the multilingual recogniser.
class NemotronVocabularyBias {
  public:
    // Forgets any partly matched term, at the end of a stream.
    void resetMatchState() {}
    // Sees every emitted token, so that a term in progress can be followed.
    void observe(int64_t) {}
};

}  // namespace vocalith
