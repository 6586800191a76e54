/*
 * Builds fake prefill, decode and codec models from FunctionModel lambdas over a two-layer cache,
 * for tests of the synthesizer and the manager. The fixture's models() resets its records, writes
 * the tokenizer and a speaker reference into a temporary folder, and returns NeuTtsModels whose
 * lambdas write what they receive into the fixture's fields. The prefill hands back a fixed ramp
 * for kv_k and its negative half for kv_v. Decode snapshots its state on the first step, and
 * numbers its steps by how many tokens have been fed.
 */
#pragma once

// Scripted NeuTts models over a small cache: the language model favours the script's token at each step,
// every model records what it was given, and the codec voices each code as four samples of its value.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NeuTtsFixtures.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsModels.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"

namespace vocalith::neuttstest {

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::FunctionModel;
using platform::ml::ModelState;
using platform::ml::MultiArray;

// Speech tokens 2000 to 2099 (codes 0 to 99) are the top of the vocabulary.
inline constexpr int64_t kVocab = 2100;
// Two layers of six elements each: the prefill's kv_k and kv_v are 2×6 arrays, and smallCache
// passes these same sizes to the synthesizer.
inline constexpr int64_t kLayers = 2;
inline constexpr int64_t kPerLayer = 6;

inline NeuTtsSynthesizer::Sizes smallCache() {
    NeuTtsSynthesizer::Sizes sizes;
    sizes.layerCount = kLayers;
    sizes.layerElements = kPerLayer;
    return sizes;
}

// stateElements sets the length of every decode state buffer, and each drop flag makes one fake
// leave kv_v, logits or audio out of its outputs.
struct Script {
    // The logits after `step` tokens have been fed (0: the prefill's).
    std::function<std::vector<float>(int64_t step)> logits;
    DataType logitsType = DataType::float32;
    int64_t stateElements = kPerLayer;
    bool dropKvV = false;
    bool dropDecodeLogits = false;
    bool dropAudio = false;
};

// Logits where `token` leads and the end token follows close behind.
inline std::vector<float> favouring(int64_t token, float end = 5.0f) {
    std::vector<float> logits(kVocab, 0.0f);
    logits[kGenerationEnd] = end;
    // With the defaults the token scores 10, kGenerationEnd 5 and every other id 0; if token is
    // kGenerationEnd itself, this later write leaves it at 10.
    logits[static_cast<size_t>(token)] = 10.0f;
    return logits;
}

class FakeNeuTtsTest : public ::testing::Test {
protected:
    // Clears the previous call's records, because every fake appends to them; the returned models
    // capture this, so they must not outlive the fixture.
    NeuTtsModels models(const Script& script) {
        prefillIds.clear();
        fed.clear();
        positions.clear();
        NeuTtsModels models;
        models.repoDir = dir.path();
        models.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(writeTokenizer(dir.path()));
        quillet::test::writeFile(dir / "samples/alder.json", reference.encode());
        // Wraps the script's logits for one step in a 1×N array of script.logitsType.
        const auto scores = [script](int64_t step) {
            const std::vector<float> values = script.logits(step);
            MultiArray array({1, static_cast<int64_t>(values.size())}, script.logitsType);
            for (size_t i = 0; i < values.size(); ++i) array.setValue(static_cast<int64_t>(i), values[i]);
            return array;
        };
        models.prefill = FunctionModel::make({}, [this, script, scores](const FeatureProvider& inputs, ModelState*) {
            const MultiArray ids = inputs.multiArray("input_ids");
            prefillShape = ids.shape();
            // prefillIds receives every element of input_ids in flat order, while promptLength
            // keeps the input_len value.
            for (int64_t i = 0; i < ids.count(); ++i) prefillIds.push_back(static_cast<int64_t>(ids.value(i)));
            promptLength = static_cast<int64_t>(inputs.multiArray("input_len").value(0));
            MultiArray k({kLayers, kPerLayer}, DataType::float32);
            MultiArray v({kLayers, kPerLayer}, DataType::float32);
            // In flat order k holds 0 to 11 and v holds 0, -0.5, up to -5.5, so each value in the
            // decode state can be traced back to its place in the prefill output.
            for (int64_t i = 0; i < kLayers * kPerLayer; ++i) {
                k.setValue(i, static_cast<double>(i));
                v.setValue(i, -0.5 * static_cast<double>(i));
            }
            FeatureProvider::Dictionary out{{"logits_last", scores(0)}, {"kv_k", k}};
            if (!script.dropKvV) out.emplace("kv_v", v);
            return FeatureProvider(out);
        });
        platform::ml::ModelDescription description;
        // Declares kv_k_0, kv_v_0, kv_k_1 and kv_v_1 as float16 states, each of stateElements
        // length.
        for (int64_t layer = 0; layer < kLayers; ++layer) {
            for (const char* prefix : {"kv_k_", "kv_v_"}) {
                platform::ml::FeatureDescription buffer;
                buffer.name = prefix + std::to_string(layer);
                buffer.dataType = DataType::float16;
                buffer.shape = {script.stateElements};
                description.states.push_back(buffer);
            }
        }
        models.decode = FunctionModel::make(description, [this, script, scores](const FeatureProvider& inputs, ModelState* state) {
            // On the first step only, the snapshots of kv_k_1 and kv_v_0 show what the synthesizer
            // seeded from the prefill's arrays.
            if (fed.empty()) {
                seededK1 = state->array("kv_k_1").toFloats();
                seededV0 = state->array("kv_v_0").toFloats();
            }
            fed.push_back(static_cast<int64_t>(inputs.multiArray("input_ids").value(0)));
            positions.push_back(static_cast<int64_t>(inputs.multiArray("cur_len").value(0)));
            if (script.dropDecodeLogits) return FeatureProvider{};
            // The step given to the script is the number of tokens fed, counting this one, so the
            // first decode call asks for step 1; step 0 belongs to the prefill. fed is cleared
            // only by models(), so a second run must clear it by hand.
            return FeatureProvider{{"logits", scores(static_cast<int64_t>(fed.size()))}};
        });
        models.codec = FunctionModel::make({}, [this, script](const FeatureProvider& inputs, ModelState*) {
            const MultiArray codes = inputs.multiArray("codes");
            codecShape = codes.shape();
            MultiArray audio({4 * codes.count()}, DataType::float16);
            // Sample i copies code i/4 (integer division), so codes 3 and 5 give 3,3,3,3,5,5,5,5;
            // the audio is built even when dropAudio then discards it.
            for (int64_t i = 0; i < audio.count(); ++i) audio.setValue(i, codes.value(i / 4));
            if (script.dropAudio) return FeatureProvider{};
            return FeatureProvider{{"audio", audio}};
        });
        return models;
    }

    quillet::test::TempDir dir{"neutts-synthesizer"};
    NeuTtsPrompt::SpeakerReference reference{{7, 8}, "a"};
    std::vector<int64_t> prefillIds;
    platform::ml::Shape prefillShape;
    int64_t promptLength = 0;
    std::vector<int64_t> fed;
    std::vector<int64_t> positions;
    std::vector<float> seededK1;
    std::vector<float> seededV0;
    platform::ml::Shape codecShape;
};

}  // namespace vocalith::neuttstest
