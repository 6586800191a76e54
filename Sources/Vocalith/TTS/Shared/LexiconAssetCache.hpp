#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vocalith {

// The English pronunciation lexicon, "us_lexicon_cache.json", kept to the phoneme tokens the calling model
// can say. Callers are serialised.
class LexiconAssetCache {
public:
    using Table = std::unordered_map<std::string, std::vector<std::string>>;
    struct Lexicons {
        Table word;
        Table caseSensitive;
    };

    static constexpr const char* fileName = "us_lexicon_cache.json";

    // Loads unless a load already succeeded with a non-empty case-sensitive table. Throws TTSError
    // (processingFailed); a failure leaves a lexicon loaded earlier in place.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::unordered_set<std::string>& allowedTokens);
    Lexicons lexicons() const;

private:
    mutable std::mutex mutex_;
    Table wordToPhonemes_;
    Table caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

}  // namespace vocalith
