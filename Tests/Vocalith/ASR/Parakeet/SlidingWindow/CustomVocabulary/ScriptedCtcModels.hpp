#pragma once

#include <cstdint>
#include <vector>

#include "../CTC/PassThroughMelModel.hpp"
#include "RescoringFixtures.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"

// An auxiliary CTC model that spells a fixed token sequence, for the vocabulary boosting session and the
// recognisers that hold one.
namespace vocalith::rescoring_fixture {

// The fixture's letters and word mark, "<unk>" 0 and the model's blank 28, one past the vocabulary.
constexpr int64_t blank = 28, modelVocabulary = 29;

// Installs the letter tokenizer where the session looks for the CTC model's files.
inline void installTokenizer() {
    writeLetterTokenizer(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
}

// 300 frames per window (0.05 s each) spelling `spoken` from frame 2 on, blank elsewhere, whatever the audio.
inline CtcModels scriptedModels(const std::vector<int64_t>& spoken) { return test::spellingCtcModels(spoken, blank); }

}  // namespace vocalith::rescoring_fixture
