#pragma once

// A small NeuTts tokenizer file (every printable ASCII byte its own token, no merges, the engine's special
// tokens) and the error text a call throws.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxBpe.hpp"

namespace vocalith::neuttstest {

inline constexpr int64_t kTextStart = 1000;
inline constexpr int64_t kTextEnd = 1001;
inline constexpr int64_t kGenerationStart = 1002;
inline constexpr int64_t kGenerationEnd = 1003;
inline constexpr int64_t kSad = 1004;
inline constexpr int64_t kSpeechBase = 2000;

// Bytes 32 to 126 map to ids equal to the byte.
inline nlohmann::json tokenizerJson() {
    nlohmann::json vocab = nlohmann::json::object();
    for (int byte = 32; byte < 127; ++byte) vocab[ChatterboxBpe::byteChars()[static_cast<size_t>(byte)]] = byte;
    nlohmann::json added = nlohmann::json::array();
    const std::pair<const char*, int64_t> specials[] = {
        {"<|TEXT_PROMPT_START|>", kTextStart}, {"<|TEXT_PROMPT_END|>", kTextEnd},
        {"<|SPEECH_GENERATION_START|>", kGenerationStart}, {"<|SPEECH_GENERATION_END|>", kGenerationEnd},
        {"<|SAD|>", kSad}, {"<|speech_0|>", kSpeechBase}};
    for (const auto& [content, id] : specials) added.push_back({{"content", content}, {"id", id}});
    return {{"model", {{"vocab", vocab}, {"merges", nlohmann::json::array()}}}, {"added_tokens", added}};
}

inline std::filesystem::path writeTokenizer(const std::filesystem::path& folder,
                                            const nlohmann::json& json = tokenizerJson()) {
    const std::filesystem::path file = folder / "tokenizer.json";
    quillet::test::writeFile(file, json.dump());
    return file;
}

// The ids of each character of an ASCII text.
inline std::vector<int64_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

template <class E>
std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& error) {
        return error.what();
    }
    ADD_FAILURE() << "no error of the expected type";
    return {};
}

}  // namespace vocalith::neuttstest
