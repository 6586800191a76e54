/*
 * Loads a JSON pronunciation lexicon with two object members, "lower" and "caseSensitive", each
 * mapping a word to an array of phoneme token strings. decodeTable keeps only the tokens in the
 * allowed set, so a word whose tokens are all dropped stays in the table with an empty list.
 * ensureLoaded decodes into locals and moves them into the members only after both tables decode
 * and "lower" is non-empty. lexicons() hands out copies of both tables under the same mutex.
 */
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Shared/TTSError.hpp"

namespace vocalith {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("LexiconAssetCache");
    return instance;
}

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws DecodeError for a missing or non-object member, a pronunciation that is not an array, or
// a token that is not a string. Kept tokens keep their order and repeats.
LexiconAssetCache::Table decodeTable(const nlohmann::json& document, const char* key,
                                     const std::unordered_set<std::string>& allowed) {
    const auto member = document.find(key);
    if (member == document.end()) throw DecodeError(std::string("missing member \"") + key + "\"");
    if (!member->is_object()) throw DecodeError(std::string("member \"") + key + "\" is not an object");
    LexiconAssetCache::Table table;
    table.reserve(member->size());
    for (const auto& [word, tokens] : member->items()) {
        if (!tokens.is_array()) throw DecodeError("pronunciation of \"" + word + "\" is not an array");
        std::vector<std::string> kept;
        for (const auto& token : tokens) {
            if (!token.is_string()) throw DecodeError("a token of \"" + word + "\" is not a string");
            const auto& text = token.get_ref<const std::string&>();
            if (allowed.count(text) != 0) kept.push_back(text);
        }
        table.emplace(word, std::move(kept));
    }
    return table;
}

}  // namespace

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::unordered_set<std::string>& allowedTokens) {
    std::lock_guard lock(mutex_);
    // A load that left the case-sensitive table empty does not count, so every later call reads
    // the file again.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
    const std::filesystem::path path = kokoroDirectory / fileName;
    std::error_code error;
    // The error_code overload does not throw, so a filesystem error here reads as a missing file.
    if (!std::filesystem::exists(path, error))
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    Table lower, caseSensitive;
    // JSON parse errors and DecodeError both reach the catch below and come out as one TTSError.
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw DecodeError("The file \"" + path.filename().string() + "\" couldn't be opened.");
        const nlohmann::json document = nlohmann::json::parse(in);
        if (!document.is_object()) throw DecodeError("the lexicon cache is not a JSON object");
        lower = decodeTable(document, "lower", allowedTokens);
        caseSensitive = decodeTable(document, "caseSensitive", allowedTokens);
    } catch (const std::exception& failure) {
        // A lexicon that loaded earlier stays usable: a bad re-read must not take it away.
        throw TTSError::processingFailed(std::string("Failed to load lexicon cache: ") + failure.what());
    }
    // Only "lower" must be non-empty; an empty case-sensitive table is accepted here.
    if (lower.empty()) throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
    wordToPhonemes_ = std::move(lower);
    caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
    isLoaded_ = true;
    logger().info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) + " entries");
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    std::lock_guard lock(mutex_);
    // Returns copies, so callers keep a fixed snapshot after the lock is released.
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

}  // namespace vocalith
