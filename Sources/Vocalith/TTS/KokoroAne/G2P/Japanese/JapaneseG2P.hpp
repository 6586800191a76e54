#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"

namespace vocalith {

// The Japanese front-end of the Kokoro engine: the compiled dictionary and the word list of one folder,
// loaded and checked once, and the kana and word rules run on each request, one request at a time.
class JapaneseG2P {
public:
    explicit JapaneseG2P(const std::filesystem::path& directory);

    std::string phonemize(std::string_view text);

    const std::unordered_set<std::string>& dictionaryWords() const { return dictionaryWords_; }

    // The entries of a word list: split at every line break, blanks trimmed, empty lines skipped.
    static std::unordered_set<std::string> parseWordList(std::string_view text);

private:
    JapaneseTokenizer tokenizer_;
    std::unordered_set<std::string> dictionaryWords_;
    std::mutex mutex_;
};

}  // namespace vocalith
