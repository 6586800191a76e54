#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"

// A tokenizer of single letters and synthetic CTC log-probabilities that spell a token sequence, so a
// rescoring decision can be set up exactly.
namespace vocalith::rescoring_fixture {

// Blank 0, the letters 1 to 26, the word mark 27; no merges, so every character is one token.
constexpr int64_t wordMark = 27;
constexpr size_t vocabularySize = 28;

inline int64_t letter(char c) { return c - 'a' + 1; }

// Unknown characters read as "<unk>", id 0.
inline void writeLetterTokenizer(const std::filesystem::path& folder) {
    nlohmann::json vocab = nlohmann::json::object();
    vocab["<unk>"] = 0;
    for (char c = 'a'; c <= 'z'; ++c) vocab[std::string(1, c)] = letter(c);
    vocab["\u2581"] = wordMark;
    const nlohmann::json document{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
    std::filesystem::create_directories(folder);
    quillet::test::writeFile(folder / "tokenizer.json", document.dump());
}

inline std::shared_ptr<CtcTokenizer> letterTokenizer(const quillet::test::TempDir& dir) {
    writeLetterTokenizer(dir.path());
    return CtcTokenizer::load(dir.path());
}

// Token ids of lower-case text, a word mark for each space.
inline std::vector<int64_t> spelling(const std::string& text) {
    std::vector<int64_t> ids;
    for (const char c : text) ids.push_back(c == ' ' ? wordMark : letter(c));
    return ids;
}

// One frame per token, each token certain in its frame, with blank frames before and after.
inline std::vector<std::vector<float>> spelled(const std::vector<int64_t>& tokens, size_t leadingBlanks = 2) {
    const auto frame = [](int64_t id) {
        std::vector<float> row(vocabularySize, -10.0f);
        row[static_cast<size_t>(id)] = 0.0f;
        return row;
    };
    std::vector<std::vector<float>> frames(leadingBlanks, frame(0));
    for (const auto id : tokens) frames.push_back(frame(id));
    frames.push_back(frame(0));
    frames.push_back(frame(0));
    return frames;
}

}  // namespace vocalith::rescoring_fixture
