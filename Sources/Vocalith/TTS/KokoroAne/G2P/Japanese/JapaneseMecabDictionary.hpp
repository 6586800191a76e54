#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class JapaneseMappedFile;

// A compiled Japanese word dictionary in the MeCab binary layout: system and unknown-word lexicons,
// character categories and the connection cost matrix. Everything is checked once at construction and
// then read in place; lookups never throw and never read outside the files. Immutable, so any number of
// threads may read it at once.
class JapaneseMecabDictionary {
public:
    struct Entry {
        int64_t byteLength = 0;
        int64_t leftID = 0;
        int64_t rightID = 0;
        int64_t cost = 0;
        int64_t featureOffset = 0;
        bool operator==(const Entry&) const = default;
    };

    struct Feature {
        std::string label;
        std::string pron;
        std::string kana;
        bool operator==(const Feature&) const = default;
    };

    struct CharInfo {
        int64_t categoryMask = 0;
        int64_t defaultCategory = 0;
        int64_t length = 0;
        bool group = false;
        bool invoke = false;
        bool operator==(const CharInfo&) const = default;
    };

    struct PrefixMatch {
        int64_t value = 0;
        int64_t length = 0;
        bool operator==(const PrefixMatch&) const = default;
    };

    // One of "sys.dic" and "unk.dic": a double-array trie over UTF-8 keys, tokens and feature texts.
    class Lexicon {
    public:
        explicit Lexicon(const std::filesystem::path& url);

        std::vector<PrefixMatch> commonPrefixSearch(std::span<const uint8_t> key, int64_t start) const;
        std::vector<Entry> entries(std::span<const uint8_t> key, int64_t start) const;
        // The same as entries(), appended to a buffer the caller reuses.
        void appendEntries(std::span<const uint8_t> key, int64_t start, std::vector<Entry>& out) const;
        std::vector<Entry> entriesForExactKey(std::string_view key) const;
        Feature feature(int64_t offset) const;
        // A hint that feature(offset) comes soon.
        void prefetchFeature(int64_t offset) const {
            if (offset >= 0 && offset < featuresLength_) __builtin_prefetch(data_.data() + featuresOffset_ + offset);
        }

        int64_t dartsUnits() const { return dartsUnits_; }
        int64_t tokenCount() const { return tokenCount_; }
        int64_t featuresLength() const { return featuresLength_; }
        int64_t leftSize() const { return leftSize_; }
        int64_t rightSize() const { return rightSize_; }

    private:
        template <typename Visit>
        void searchPrefixes(std::span<const uint8_t> key, int64_t start, Visit&& visit) const;

        std::shared_ptr<const JapaneseMappedFile> file_;
        std::span<const uint8_t> data_;
        int64_t dartsOffset_ = 72;
        int64_t dartsUnits_ = 0;
        int64_t tokensOffset_ = 0;
        int64_t tokenCount_ = 0;
        int64_t featuresOffset_ = 0;
        int64_t featuresLength_ = 0;
        int64_t leftSize_ = 0;
        int64_t rightSize_ = 0;
    };

    explicit JapaneseMecabDictionary(const std::filesystem::path& directory);

    const Lexicon& system() const { return system_; }
    const Lexicon& unknown() const { return unknown_; }
    const std::vector<std::string>& categoryNames() const { return categoryNames_; }
    int64_t leftSize() const { return leftSize_; }
    int64_t rightSize() const { return rightSize_; }

    CharInfo charInfo(char32_t scalar) const;
    // The cost of a word with left context l placed right after one with right context r; 0 outside the matrix.
    // Inline: the tokenizer asks it for every pair of neighbouring lattice nodes.
    int64_t connectionCost(int64_t r, int64_t l) const {
        if (r < 0 || l < 0 || r >= leftSize_ || l >= rightSize_) return 0;
        int16_t cell = 0;
        std::memcpy(&cell, matrix_.data() + 4 + 2 * (r + leftSize_ * l), 2);
        return cell;
    }

    // Checks one downloaded file by its name before it is trusted.
    static void validateAsset(const std::string& name, const std::filesystem::path& file);

private:
    static void validateLexicon(std::span<const uint8_t> bytes, const std::string& name);
    static void validateCharCategories(std::span<const uint8_t> bytes);
    static void validateConnectionMatrix(std::span<const uint8_t> bytes);
    CharInfo charInfoAt(int64_t index) const;

    Lexicon system_;
    Lexicon unknown_;
    std::shared_ptr<const JapaneseMappedFile> charFile_;
    std::span<const uint8_t> charData_;
    std::vector<std::string> categoryNames_;
    int64_t charMapOffset_ = 0;
    std::shared_ptr<const JapaneseMappedFile> matrixFile_;
    std::span<const uint8_t> matrix_;
    int64_t leftSize_ = 0;
    int64_t rightSize_ = 0;
    // The class given to scalars beyond the 16-bit table that are not ideographs (see charInfo).
    int64_t defaultCategoryIndex_ = -1;
};

}  // namespace vocalith
