#pragma once

#include <optional>
#include <vector>

#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace vocalith {

// A language pack's constants, read from its "constants_bin" folder.
struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // 32 values
    std::vector<float> textEmbedTable;  // 1024 values per token id, row-major
    SentencePieceTokenizer tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice;  // 1024 values, when the pack has them
};

}  // namespace vocalith
