/*
 * Runs the polyphone classifier. disambiguate encodes the sentence once with the tokenizer, then,
 * for each target character, asks the model for logits at that character's token position and
 * keeps the highest-scoring reading among the catalog's candidates for it. makeInt32Array packs
 * each integer vector into a model input after checking its length against the shape.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"

#include <limits>

#include "Platform/ML/Model.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// The element count is the product of the dimensions: a shape {1, 5} needs exactly five values,
// and the dimensions are written as "1, 5" for the error message.
ml::MultiArray makeInt32Array(const std::vector<int32_t>& values, const ml::Shape& shape) {
    int64_t count = 1;
    std::string written;
    for (int64_t dimension : shape) {
        count *= dimension;
        written += (written.empty() ? "" : ", ") + std::to_string(dimension);
    }
    if (count != static_cast<int64_t>(values.size()))
        throw MandarinG2pwModel::InferenceError::shapeMismatch("expected " + std::to_string(count) + " elements for shape [" +
                                                               written + "], got " + std::to_string(values.size()));
    ml::MultiArray array(shape, ml::DataType::int32);
    int32_t* data = array.data<int32_t>();
    for (size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    return array;
}

}  // namespace

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(const std::string& name) {
    return {Kind::missingOutput, "g2pW model output '" + name + "' is missing"};
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(const std::string& text) {
    return {Kind::shapeMismatch, "g2pW shape mismatch: " + text};
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<const ml::Model> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

std::vector<float> MandarinG2pwModel::logits(const MandarinBertTokenizer::Encoded& encoded, int targetPosition) const {
    // The three token inputs share one row shape, a batch of 1 by the encoded length, so each must
    // have that length or makeInt32Array throws.
    const ml::Shape row = {1, static_cast<int64_t>(encoded.inputIds.size())};
    const ml::FeatureProvider inputs{
        {"input_ids", ml::FeatureValue(makeInt32Array(encoded.inputIds, row))},
        {"attention_mask", ml::FeatureValue(makeInt32Array(encoded.attentionMask, row))},
        {"token_type_ids", ml::FeatureValue(makeInt32Array(encoded.tokenTypeIds, row))},
        {"target_position", ml::FeatureValue(makeInt32Array({targetPosition}, {1}))},
    };
    const auto output = model_->prediction(inputs).featureValue("logits");
    // A missing output, or one that is not a multi-array, throws instead of returning empty
    // logits.
    if (!output || !output->multiArrayValue()) throw InferenceError::missingOutput("logits");
    return output->multiArrayValue().toFloats();
}

std::map<int, std::string> MandarinG2pwModel::disambiguate(std::span<const std::string_view> chars,
                                                           std::span<const int> targets) const {
    std::map<int, std::string> chosen;
    // Returns before encoding, so no tokenizer or model work is done without targets.
    if (targets.empty()) return chosen;
    const auto encoded = tokenizer_.encode(chars, maxLength_);
    for (int target : targets) {
        // A target outside the characters, or beyond what the tokenizer mapped to token positions,
        // is skipped and left out of the map.
        if (target < 0 || static_cast<size_t>(target) >= chars.size() ||
            static_cast<size_t>(target) >= encoded.tokenPositionForChar.size())
            continue;
        const std::vector<int>* candidates = catalog_.candidates(chars[static_cast<size_t>(target)]);
        // A character with no candidates in the catalog is left out as well.
        if (!candidates || candidates->empty()) continue;
        const std::vector<float> scores = logits(encoded, encoded.tokenPositionForChar[static_cast<size_t>(target)]);
        // The first candidate is the default, kept when no candidate index lies inside the logits
        // or every score is NaN.
        int best = candidates->front();
        float bestScore = -std::numeric_limits<float>::infinity();
        for (int candidate : *candidates) {
            // Strictly larger: ties keep the earlier candidate and a NaN never wins.
            if (candidate >= 0 && static_cast<size_t>(candidate) < scores.size() &&
                scores[static_cast<size_t>(candidate)] > bestScore) {
                bestScore = scores[static_cast<size_t>(candidate)];
                best = candidate;
            }
        }
        // A winning index with no label in the catalog leaves the position out.
        if (auto label = catalog_.bopomofo(best)) chosen.emplace(target, std::move(*label));
    }
    return chosen;
}

}  // namespace vocalith
