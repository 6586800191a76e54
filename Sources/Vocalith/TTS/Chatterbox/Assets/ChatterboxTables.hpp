#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "Vocalith/TTS/Shared/SafetensorsFile.hpp"

namespace vocalith {

// The embedding tables and the built-in voice of the Chatterbox engines, read from safetensors files
// and checked against the models' sizes before a synthesizer indexes into them.
struct ChatterboxTables {
    struct Table {
        int64_t rows = 0;
        int64_t cols = 0;
        // Row-major: (r, c) at r * cols + c.
        SafetensorsFile::Values<float> values;

        // Row `index`, which must exist and be `width` wide: otherwise ChatterboxError (processingFailed),
        // never a read past the table.
        const float* row(int64_t index, int64_t width) const;
    };

    struct Nano {
        Table textEmb;
        Table speechEmb;
    };

    struct Voice {
        Table condEmb;
        SafetensorsFile::Values<int32_t> promptTokens;
        // 80 features per frame, two frames per prompt token.
        Table promptFeat;
        SafetensorsFile::Values<float> embedding;
    };

    // The sizes the checks hold tables and voice to. The engines use `multilingual()` and `nano()`;
    // tests hand smaller ones so that fake models stay small.
    struct Dimensions {
        int64_t hiddenSize = 0;
        int64_t textRows = 0;
        int64_t speechRows = 0;
        int64_t textPosRows = 0;
        int64_t speechPosRows = 0;
        int64_t maxPromptFeatRows = 1000;
        int64_t featureCols = 80;
        int64_t embeddingSize = 192;

        static Dimensions multilingual();
        static Dimensions nano();
    };

    Table textEmb;
    Table speechEmb;
    Table textPos;
    Table speechPos;

    // A float tensor as rows of its last dimension. Throws ChatterboxError (malformedAsset) for every
    // reader failure but a header that is not JSON, which passes through.
    static Table table(const SafetensorsFile& file, std::string_view name);

    // File errors pass through; everything else is ChatterboxError (malformedAsset).
    static ChatterboxTables load(const std::filesystem::path& tablesURL);
    static Voice loadVoice(const std::filesystem::path& voiceURL);
    // "text_emb" and "speech_emb" only.
    static Nano loadNano(const std::filesystem::path& tablesURL);

    static void validate(const ChatterboxTables& tables, const Voice& voice,
                         const Dimensions& dimensions = Dimensions::multilingual());
    static void validate(const Nano& tables, const Voice& voice, const Dimensions& dimensions = Dimensions::nano());
};

}  // namespace vocalith
