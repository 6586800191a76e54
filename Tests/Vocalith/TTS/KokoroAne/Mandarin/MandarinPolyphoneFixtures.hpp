/*
 * Provides fixtures for polyphone tests. ScriptedPolyphoneModel wraps a caller's scoring function
 * in a FunctionModel that has four int32 inputs and one float output, and it counts each run in a
 * shared atomic. tinyTokenizer and tinyCatalog supply a seven-token vocabulary and two readings
 * each for 行 and 长, which tests use together with the scripted model.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/ModelFeatures.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"

namespace vocalith::mandarintest {

namespace ml = platform::ml;

using quillet::test::anyShape;

// A polyphone model whose logits come from a function of the token id at the target position; it counts
// its calls.
struct ScriptedPolyphoneModel {
    using Scores = std::function<std::vector<float>(int32_t targetTokenId, int32_t targetPosition)>;
    // The counter is held by shared_ptr, so copies of this struct and every model made from it
    // count into one total.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::string outputName = "logits";

    std::shared_ptr<ml::Model> make(Scores scores) const {
        ml::ModelDescription description;
        description.inputs = {anyShape("input_ids", 2, ml::DataType::int32), anyShape("attention_mask", 2, ml::DataType::int32),
                              anyShape("token_type_ids", 2, ml::DataType::int32), anyShape("target_position", 1, ml::DataType::int32)};
        description.outputs = {anyShape(outputName, 1, ml::DataType::float32)};
        // The closure copies the scorer, the counter and the name, so the model outlives this
        // struct and later edits to outputName do not reach it.
        return ml::FunctionModel::make(description, [scores, counter = calls, name = outputName](const ml::FeatureProvider& in, ml::ModelState*) {
            ++*counter;
            const int32_t position = static_cast<int32_t>(in.multiArray("target_position").value(int64_t{0}));
            // The position is used as a flat index into input_ids, which picks the token in the
            // first row: ids [2, 4, 5, 3] with position 2 give 5.
            const int32_t id = static_cast<int32_t>(in.multiArray("input_ids").value(int64_t{position}));
            const std::vector<float> values = scores(id, position);
            ml::MultiArray out({static_cast<int64_t>(values.size())}, ml::DataType::float32);
            for (size_t i = 0; i < values.size(); ++i) out.data<float>()[i] = values[i];
            return ml::FeatureProvider{{name, out}};
        });
    }
};

// Vocabulary: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, 银 4, 行 5, 长 6. Labels: ㄏㄤˊ 0, ㄒㄧㄥˊ 1, ㄓㄤˇ 2, ㄔㄤˊ 3.
inline MandarinBertTokenizer tinyTokenizer() {
    return MandarinBertTokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"银", 4}, {"行", 5}, {"长", 6}});
}

inline MandarinPolyphoneCatalog tinyCatalog() {
    return MandarinPolyphoneCatalog("行\tㄒㄧㄥˊ\n行\tㄏㄤˊ\n长\tㄔㄤˊ\n长\tㄓㄤˇ\n");
}

}  // namespace vocalith::mandarintest
