/*
 * Builds small synthetic Chatterbox assets: table and voice safetensors writers whose shapes
 * follow small(), with ramp-valued contents. It also provides a helper that captures the text of a
 * malformed-asset error, and a tokenizer JSON.
 */
#pragma once

// Small safetensors tables and voices of the Chatterbox engines, and a tokenizer file over them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Support/SafetensorsWriter.hpp"
#include <gtest/gtest.h>

#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"

namespace vocalith::chatterboxtest {

using quillet::test::SafetensorsWriter;

// Small sizes so the files stay a few kilobytes.
inline ChatterboxTables::Dimensions small() {
    // These row counts match what tablesWriter writes (10, 12, 6 and 7 rows of width 8), so a
    // default writer loads and a changed text width is rejected.
    ChatterboxTables::Dimensions d;
    d.hiddenSize = 8;
    d.textRows = 10;
    d.speechRows = 12;
    d.textPosRows = 6;
    d.speechPosRows = 7;
    d.maxPromptFeatRows = 20;
    d.featureCols = 80;
    d.embeddingSize = 192;
    return d;
}

// Holds scale * i for i from 0 to count - 1; for example, ramp(4, 0.5f) gives 0, 0.5, 1, 1.5.
inline vocalith::SafetensorsFile::Values<float> ramp(int64_t count, float scale = 1.0f) {
    vocalith::SafetensorsFile::Values<float> values(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = scale * static_cast<float>(i);
    return values;
}

// Converts each float to half precision before taking the bytes, so that F16 tensors can be
// written.
inline std::vector<uint8_t> halves(const vocalith::SafetensorsFile::Values<float>& values) {
    std::vector<_Float16> out(values.begin(), values.end());
    return SafetensorsWriter::bytesOf(out);
}

inline SafetensorsWriter tablesWriter(int64_t textCols = 8, bool speechPos = true) {
    SafetensorsWriter writer;
    // text_emb is the only half-precision table; textCols lets a test write a width other than 8.
    writer.add("text_emb", "F16", {10, textCols}, halves(ramp(10 * textCols)));
    writer.addF32("speech_emb", {12, 8}, ramp(96, 0.5f));
    writer.addF32("text_pos_emb", {6, 8}, ramp(48));
    if (speechPos) writer.addF32("speech_pos_emb", {7, 8}, ramp(56));
    // A tensor that no loader asks for; loads still succeed with it present.
    writer.addF32("unrelated", {2}, {1, 2});
    return writer;
}

struct VoiceSpec {
    // By integer division the defaults give 15 feature rows and 7 tokens (150 / 20 is 7).
    std::vector<int64_t> featShape{1, 150 / 10, 80};
    int64_t tokens = 150 / 20;
    std::vector<int64_t> embeddingShape{1, 192};
    std::string tokenType = "I32";
};

inline SafetensorsWriter voiceWriter(const VoiceSpec& spec) {
    // Element counts are the products of the shapes; for example, {1, 14, 80} gives 1120 ramp
    // values. Prompt tokens are all 7, written as raw I32 bytes or otherwise as I64.
    int64_t featCount = 1;
    for (int64_t d : spec.featShape) featCount *= d;
    int64_t embeddingCount = 1;
    for (int64_t d : spec.embeddingShape) embeddingCount *= d;
    SafetensorsWriter writer;
    writer.addF32("t3_cond_emb", {1, 3, 8}, ramp(24));
    writer.addF32("prompt_feat", spec.featShape, ramp(featCount));
    if (spec.tokenType == "I32") {
        std::vector<int32_t> tokens(static_cast<size_t>(spec.tokens), 7);
        writer.add("prompt_token", "I32", {1, spec.tokens}, SafetensorsWriter::bytesOf(tokens));
    } else {
        writer.addI64("prompt_token", {1, spec.tokens}, std::vector<int64_t>(static_cast<size_t>(spec.tokens), 7));
    }
    writer.addF32("embedding", spec.embeddingShape, ramp(embeddingCount));
    return writer;
}

// The text of the malformed-asset error the call throws.
inline std::string malformed(const std::function<void()>& call) {
    // Other exception types propagate; a call that returns normally records a test failure and
    // yields an empty string.
    try {
        call();
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::malformedAsset);
        return error.description();
    }
    ADD_FAILURE() << "no ChatterboxError";
    return {};
}

// A tokenizer whose ids all fit the small text table (10 rows).
inline const char* tokenizerJson() {
    return R"({"added_tokens": [{"id": 1, "content": "[SPACE]"}, {"id": 2, "content": "[en]"}],
               "model": {"vocab": {"[UNK]": 0, "a": 3, "b": 4}, "merges": []}})";
}

}  // namespace vocalith::chatterboxtest
