/*
 * Small UTF-8 helpers that share no state. Grapheme boundaries come from ICU's root-locale
 * character break iterator, and the first scalar comes from ICU's UTF-8 macros. The word count
 * splits only on the ASCII space.
 */
#include "Vocalith/Shared/Graphemes.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace vocalith {

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    // The result always begins with offset 0, so empty text yields just {0}.
    std::vector<std::size_t> result{0};
    if (text.empty()) return result;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* source = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // If ICU cannot build the iterator or open the text, every byte offset from 1 to the length is
    // listed, one character per byte.
    if (U_FAILURE(status) || !breaks || source == nullptr) {
        utext_close(source);
        for (std::size_t i = 1; i <= text.size(); ++i) result.push_back(i);
        return result;
    }
    breaks->setText(source, status);
    breaks->first();
    // Over UTF-8 text the iterator's offsets are byte offsets.
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) {
        result.push_back(static_cast<std::size_t>(end));
    }
    utext_close(source);
    // Guarantees that the last entry is the text length even if the iterator stopped earlier.
    if (result.back() != text.size()) result.push_back(text.size());
    return result;
}

int firstScalar(std::string_view text) {
    if (text.empty()) return -1;
    int32_t offset = 0;
    UChar32 c;
    // U8_NEXT leaves a negative value in c for a malformed sequence.
    U8_NEXT(text.data(), offset, static_cast<int32_t>(text.size()), c);
    return c;
}

int64_t spaceSeparatedWordCount(std::string_view text) {
    int64_t count = 0;
    bool inWord = false;
    // A run of spaces ends a word only once, so "a  b " counts 2; tabs and other whitespace count
    // as part of a word.
    for (const char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

}  // namespace vocalith
