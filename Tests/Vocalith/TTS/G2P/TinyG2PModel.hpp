#pragma once

// A tiny English grapheme-to-phoneme model pair: the decoder echoes the word's input ids back one per step
// (then the end token), so a word comes out as the phonemes its letters' ids map to. Optionally every step
// ties its token with the last index of the vocabulary, or never emits the end token.

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/ML/BundleBuilder.hpp"

namespace quillet::test {

struct TinyG2PModel {
    static constexpr int vocabularySize = 16;

    static platform::ml::FeatureDescription feature(std::string name, platform::ml::DataType type, int rank) {
        platform::ml::FeatureDescription f{std::move(name), type, {}, {}, {}};
        for (int i = 0; i < rank; ++i) {
            f.shape.push_back(1);
            f.shapeRange.push_back({1, i == 0 ? std::optional<int64_t>(1) : std::nullopt});
        }
        return f;
    }

    // Writes the vocabulary (when given) and both bundles into `folder`.
    static void write(const std::filesystem::path& folder, const std::string& vocabJson, bool tieWithLast = false,
                      bool neverEnd = false) {
        namespace ml = platform::ml;
        std::filesystem::create_directories(folder);
        if (!vocabJson.empty()) std::ofstream(folder / "g2p_vocab.json") << vocabJson;

        ml::ModelDescription encoder;
        encoder.inputs = {feature("input_ids", ml::DataType::int32, 2)};
        encoder.outputs = {feature("encoder_hidden_states", ml::DataType::float32, 3)};
        ml::BundleBuilder::write(folder / "G2PEncoder.mlmodelc",
                                 "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                                 "    return {\"encoder_hidden_states\": inputs[\"input_ids\"].float().unsqueeze(2)}\n",
                                 encoder);

        ml::ModelDescription decoder;
        decoder.inputs = {feature("decoder_input_ids", ml::DataType::int32, 2),
                          feature("encoder_hidden_states", ml::DataType::float32, 3),
                          feature("position_ids", ml::DataType::int32, 2),
                          feature("causal_mask", ml::DataType::float32, 3)};
        decoder.outputs = {feature("logits", ml::DataType::float32, 3)};
        const std::string source =
            "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
            "    ids = inputs[\"decoder_input_ids\"]\n"
            "    enc = inputs[\"encoder_hidden_states\"]\n"
            "    n = ids.size(1)\n"
            "    length = enc.size(1)\n"
            "    logits = torch.zeros([1, n, " + std::to_string(vocabularySize) + "])\n"
            "    for j in range(n):\n"
            "        t = 2\n"
            "        if j + 1 < length:\n"
            "            t = int(enc[0, j + 1, 0].item())\n" +
            std::string(neverEnd ? "        if t == 2:\n            t = 5\n" : "") +
            "        logits[0, j, t] = 1.0\n" +
            std::string(tieWithLast ? "        logits[0, j, " + std::to_string(vocabularySize - 1) + "] = 1.0\n" : "") +
            "    return {\"logits\": logits}\n";
        ml::BundleBuilder::write(folder / "G2PDecoder.mlmodelc", source, decoder);
    }

    // Letters h e l o w r d as ids 4 to 10, each mapped to one phoneme.
    static std::string helloWorldVocab() {
        return R"({"grapheme_to_id": {"h": 4, "e": 5, "l": 6, "o": 7, "w": 8, "r": 9, "d": 10, "ab": 11},
                   "id_to_phoneme": {"4": "h", "5": "ɛ", "6": "l", "7": "oʊ", "8": "w", "9": "ɹ", "010": "d",
                                     "x1": "q", "": "q"}})";
    }
};

}  // namespace quillet::test
