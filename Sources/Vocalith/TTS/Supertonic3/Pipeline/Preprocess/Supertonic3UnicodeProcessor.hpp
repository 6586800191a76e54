#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// Turns one chunk of text into the fixed row of code-point ids the models read: normalisation, language
// tags, then one id per Unicode scalar through the model set's code-point table.
class Supertonic3UnicodeProcessor {
public:
    struct Encoded {
        std::vector<std::vector<int64_t>> ids;               // per text: textTFixed ids, zero-padded
        std::vector<std::vector<std::vector<float>>> mask;   // per text: one row of textTFixed 1/0 values
    };

    explicit Supertonic3UnicodeProcessor(std::vector<int64_t> indexer) : indexer_(std::move(indexer)) {}

    // Text i is spoken in language i. Throws unsupportedLanguage for a code the models do not know,
    // unsupportedCharacter for a scalar the table gives no usable id, and textTooLong when the tagged
    // text exceeds textTFixed scalars (the models would never see its end).
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    // The normalised text wrapped in its language tags: <en>Hello world.</en>
    static std::string preprocess(std::string_view text, std::string_view lang);
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<int64_t>& lengths, int64_t maxLen);
    // Whether the chunk, once tagged, fits the models' text width.
    static bool fits(std::string_view text, std::string_view lang);

    const std::vector<int64_t>& indexer() const { return indexer_; }

private:
    std::vector<int64_t> indexer_;
};

}  // namespace vocalith
