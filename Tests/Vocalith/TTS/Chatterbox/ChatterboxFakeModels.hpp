/*
 * Builds a complete set of fake Chatterbox models for synthesizer tests: a real tokenizer and
 * ramp-filled tables, plus prefill, decode, flow and vocoder functions that answer from a Script.
 * Each function stores what it was given in the fixture's fields, so a test can inspect the inputs
 * after synthesis. The prefill must run before any decode, because it sets prefillLength, and
 * decode uses that value to work out which scripted token to favour. The flow and vocoder outputs
 * take their sizes from the Script's counts. The Script's flags drop outputs so that failure paths
 * can be tested.
 */
#pragma once

// Scripted Chatterbox models over small tables: each model records its inputs, the language model
// samples the script's tokens in order.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ChatterboxFixtures.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

namespace vocalith::chatterboxtest {

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::FunctionModel;
using platform::ml::ModelState;
using platform::ml::MultiArray;

inline constexpr int64_t H = 4;
inline constexpr int64_t kContext = 32;
inline constexpr int64_t kVocab = 8194;
inline constexpr int64_t kLayers = 2;
inline constexpr int64_t kPerLayer = 6;
inline constexpr int64_t kFrames = 48;

// Sizes built from the same constants as the fakes below (H, kContext, kLayers, kPerLayer,
// kFrames), so the synthesizer's expected shapes and the fake outputs come from one set of
// numbers.
inline ChatterboxSynthesizer::Sizes sizes() {
    ChatterboxSynthesizer::Sizes s;
    s.prefillLength = 16;
    s.maxContext = kContext;
    s.hiddenSize = H;
    s.layerCount = kLayers;
    s.layerElements = kPerLayer;
    s.flowTokenBucket = 20;
    s.melFrameBucket = kFrames;
    return s;
}

// A rows-by-H table whose values ramp up from zero in steps of scale; for example, table(3, 2)
// holds the 12 values 0, 2, 4, ... 22.
inline ChatterboxTables::Table table(int64_t rows, float scale) {
    return {rows, H, ramp(rows * H, scale)};
}

// Scores with one clear winner for the conditioned row; the unconditioned row is flat.
inline MultiArray scoresFor(int32_t token) {
    MultiArray logits({2, kVocab}, DataType::float32);
    logits.data<float>()[token] = 100.0f;
    return logits;
}

// Drives the fakes: tokens[0] wins the prefill and tokens[step] wins a decode at cur_len =
// prefillLength + step - 1. The counts size the logits, mel and audio, and the flags leave out
// kv_v, mel or audio.
struct Script {
    std::vector<int32_t> tokens;
    bool dropKvV = false;
    int64_t logitCount = 2 * kVocab;
    int64_t melCount = 80 * kFrames;
    int64_t audioLength = 4000;
    bool flowMissing = false;
    bool audioMissing = false;
};

class FakeChatterboxTest : public ::testing::Test {
protected:
    ChatterboxModels models(const Script& script) {
        std::ofstream(dir / "tokenizer.json") << tokenizerJson();
        ChatterboxModels models;
        models.tokenizer = std::make_shared<ChatterboxTokenizer>(dir / "tokenizer.json");
        auto tables = std::make_shared<ChatterboxTables>();
        tables->textEmb = table(256, 1.0f);
        tables->speechEmb = table(kVocab, 0.5f);
        tables->textPos = table(16, 0.25f);
        tables->speechPos = table(kContext, 2.0f);
        models.tables = tables;
        auto voice = std::make_shared<ChatterboxTables::Voice>();
        voice->condEmb = table(3, -1.0f);
        voice->promptTokens = {1, 2, 3, 4};
        voice->promptFeat = {8, 80, ramp(640)};
        voice->embedding = ramp(192);
        models.voice = voice;

        // The prefill puts 100 at the first token's flat index in one-dimensional logits of
        // logitCount values. It returns the ramp 0, 0.5, ... 5.5 over the 12 layer elements as
        // kv_k and, unless dropped, as kv_v.
        models.prefill = FunctionModel::make({}, [this, script](const FeatureProvider& inputs, ModelState*) {
            prefillInputs.push_back(inputs.multiArray("inputs_embeds").toFloats());
            prefillLength = static_cast<int64_t>(inputs.multiArray("input_len").value(0));
            MultiArray logits({script.logitCount}, DataType::float32);
            logits.data<float>()[script.tokens.at(0)] = 100.0f;
            MultiArray kv({kLayers * kPerLayer}, DataType::float32);
            for (int64_t i = 0; i < kLayers * kPerLayer; ++i) kv.setValue(i, 0.5 * static_cast<double>(i));
            FeatureProvider::Dictionary out{{"logits", logits}, {"align_attn", MultiArray({3, 2, kContext}, DataType::float16)},
                                            {"kv_k", kv}};
            // With dropKvV set, only kv_k comes back, so a test can cover a prefill output that
            // has no kv_v.
            if (!script.dropKvV) out.emplace("kv_v", kv);
            return FeatureProvider(out);
        });
        // Declares four float16 states of six elements each (kv_k_0, kv_v_0, kv_k_1 and kv_v_1),
        // so the decode function is handed a ModelState that holds them.
        platform::ml::ModelDescription decodeDescription;
        for (int64_t layer = 0; layer < kLayers; ++layer) {
            for (const char* prefix : {"kv_k_", "kv_v_"}) {
                platform::ml::FeatureDescription buffer;
                buffer.name = prefix + std::to_string(layer);
                buffer.dataType = DataType::float16;
                buffer.shape = {kPerLayer};
                decodeDescription.states.push_back(buffer);
            }
        }
        models.decode = FunctionModel::make(decodeDescription, [this, script](const FeatureProvider& inputs, ModelState* state) {
            const auto position = static_cast<int64_t>(inputs.multiArray("cur_len").value(0));
            decodeInputs.push_back(inputs.multiArray("inputs_embeds").toFloats());
            decodePositions.push_back(position);
            seededK1.push_back(state->array("kv_k_1").toFloats());
            // Maps cur_len to a script step: with input_len 5, a call at cur_len 5 takes tokens[1]
            // and a call at cur_len 6 takes tokens[2]. Once the script runs out, at() throws
            // std::out_of_range.
            const auto step = static_cast<size_t>(position - prefillLength + 1);
            FeatureProvider::Dictionary out{{"logits", scoresFor(script.tokens.at(step))},
                                            {"align_attn", MultiArray({3, kContext}, DataType::float32)}};
            return FeatureProvider(out);
        });
        models.flow = FunctionModel::make({}, [this, script](const FeatureProvider& inputs, ModelState*) {
            flowInputs = inputs;
            // Band-major, each value naming its band and frame.
            MultiArray mel({script.melCount}, DataType::float32);
            // Band b, frame f holds b*1000 + f; with kFrames 48, index 50 is band 1, frame 2, and
            // holds the value 1002.
            for (int64_t i = 0; i < script.melCount; ++i) mel.setValue(i, (i / kFrames) * 1000 + i % kFrames);
            // The mel is filled before this check, so flowMissing only changes what is returned:
            // an empty provider with no mel feature.
            if (script.flowMissing) return FeatureProvider{};
            return FeatureProvider{{"mel", mel}};
        });
        models.vocoder = FunctionModel::make({}, [this, script](const FeatureProvider& inputs, ModelState*) {
            vocoderInputs = inputs;
            // The audio is all ones in a 1-by-audioLength float16 array; audioMissing returns a
            // provider with no audio feature.
            MultiArray audio({1, script.audioLength}, DataType::float16);
            for (int64_t i = 0; i < script.audioLength; ++i) audio.setValue(i, 1.0);
            if (script.audioMissing) return FeatureProvider{};
            return FeatureProvider{{"audio", audio}};
        });
        return models;
    }
    ChatterboxSynthesizer make(const Script& script, ChatterboxSynthesizer::Sizes s = sizes()) {
        return ChatterboxSynthesizer(models(script), s);
    }

    quillet::test::TempDir dir{"chatterbox-synthesizer"};
    std::vector<std::vector<float>> prefillInputs;
    // Written by the prefill fake and read by the decode fake to turn cur_len into a script step.
    int64_t prefillLength = 0;
    // Each decode call appends its embeddings, its cur_len and the kv_k_1 state it saw, so these
    // three vectors stay aligned by index.
    std::vector<std::vector<float>> decodeInputs;
    std::vector<int64_t> decodePositions;
    std::vector<std::vector<float>> seededK1;
    FeatureProvider flowInputs;
    FeatureProvider vocoderInputs;
};

}  // namespace vocalith::chatterboxtest
