#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../CTC/PassThroughMelModel.hpp"
#include "Platform/ML/FunctionModel.hpp"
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

// A CTC model whose 300 frames per window (0.05 s each) spell `spoken` from frame 2 on and are blank
// elsewhere, whatever the audio.
inline CtcModels scriptedModels(const std::vector<int64_t>& spoken) {
    CtcModels models;
    models.melSpectrogram = test::passThroughMelModel();
    models.encoder = platform::ml::FunctionModel::make(
        test::scriptedEncoderDescription(),
        [spoken](const platform::ml::FeatureProvider&, platform::ml::ModelState*) {
            constexpr int64_t frames = 300;
            platform::ml::MultiArray logits(platform::ml::Shape{1, frames, modelVocabulary},
                                            platform::ml::DataType::float32);
            for (int64_t t = 0; t < frames; ++t) {
                const auto index = t - 2;
                const int64_t id = index >= 0 && index < static_cast<int64_t>(spoken.size())
                                       ? spoken[static_cast<size_t>(index)]
                                       : blank;
                logits.data<float>()[t * modelVocabulary + id] = 12.0f;
            }
            return platform::ml::FeatureProvider{{"ctc_head_raw_output", logits}};
        });
    for (int64_t id = 0; id < blank; ++id) models.vocabulary[id] = "piece" + std::to_string(id);
    return models;
}

}  // namespace vocalith::rescoring_fixture
