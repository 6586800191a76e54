/*
 * Text helpers for speaker labels, built on ICU: each input is read as UTF-8, converted to UTF-16
 * for ICU and converted back. Trimming and whitespace collapsing use the Unicode White_Space
 * property. Counting, prefix and dropFirst go by grapheme clusters, falling back to code points
 * when no break iterator can be made. findIgnoringCase folds only ASCII letters and returns a byte
 * offset, so callers can erase from the same std::string. containsMatch keeps compiled regular
 * expressions in a shared cache guarded by a lock.
 */
#include "QuilletEngine/SpeakerText.hpp"

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace quillet::SpeakerText {

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isSpaceOrBreak(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

// Index (in UTF-16 units) just after the first `count` characters.
int32_t characterBoundary(const icu::UnicodeString& text, std::size_t count) {
    UErrorCode status = U_ZERO_ERROR;
    // A root-locale character iterator gives grapheme cluster boundaries, so "e" followed by a
    // combining accent counts as one character.
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without segmentation data, code points stand in for characters.
        int32_t index = 0;
        // The loop stops at the end of the text when count exceeds the number of code points.
        for (std::size_t i = 0; i < count && index < text.length(); ++i) index = text.moveIndex32(index, 1);
        return index;
    }
    breaks->setText(text);
    int32_t index = breaks->first();
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t next = breaks->next();
        // Asking for more characters than the text holds returns its full length.
        if (next == icu::BreakIterator::DONE) return text.length();
        index = next;
    }
    return index;
}

}  // namespace

std::string trimmed(std::string_view text, std::u32string_view alsoTrim) {
    const icu::UnicodeString u = unicode(text);
    const auto trims = [&](UChar32 c) {
        return isSpaceOrBreak(c) || alsoTrim.find(static_cast<char32_t>(c)) != std::u32string_view::npos;
    };
    int32_t start = 0;
    int32_t end = u.length();
    while (start < end && trims(u.char32At(start))) start = u.moveIndex32(start, 1);
    while (end > start) {
        // Steps back a whole code point, so a surrogate pair is tested as one character.
        const int32_t before = u.moveIndex32(end, -1);
        if (!trims(u.char32At(before))) break;
        end = before;
    }
    // When everything is trimmed, start meets end and the result is empty.
    return utf8(u.tempSubStringBetween(start, end));
}

std::string trimmedBlanks(std::string_view text) {
    // Unlike trimmed, this strips only ASCII spaces and tabs, byte by byte, leaving line feeds and
    // other Unicode spaces in place.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString u = unicode(text);
    // Root-locale lowering, so no language-specific mappings such as the Turkish dotless i apply.
    u.toLower(icu::Locale::getRoot());
    return utf8(u);
}

std::size_t characterCount(std::string_view text) {
    if (text.empty()) return 0;
    const icu::UnicodeString u = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Fallback: code points are counted instead of grapheme clusters.
    if (U_FAILURE(status) || !breaks) return static_cast<std::size_t>(u.countChar32());
    breaks->setText(u);
    std::size_t count = 0;
    // Each boundary after the first closes one cluster: "Ana" gives three.
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string prefix(std::string_view text, std::size_t count) {
    const icu::UnicodeString u = unicode(text);
    // A count above the text's length gives back the whole text.
    return utf8(u.tempSubStringBetween(0, characterBoundary(u, count)));
}

std::string dropFirst(std::string_view text, std::size_t count) {
    const icu::UnicodeString u = unicode(text);
    return utf8(u.tempSubString(characterBoundary(u, count)));
}

std::string collapsedWhitespace(std::string_view text) {
    const icu::UnicodeString u = unicode(text);
    icu::UnicodeString out;
    bool inRun = false;
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        const UChar32 c = u.char32At(i);
        if (isSpaceOrBreak(c)) {
            // Any run of white space, line feeds included, becomes one ASCII space; leading and
            // trailing runs are kept as one space each.
            if (!inRun) out.append(static_cast<UChar>(' '));
            inRun = true;
        } else {
            out.append(c);
            inRun = false;
        }
    }
    return utf8(out);
}

std::size_t findIgnoringCase(std::string_view text, std::string_view needle) {
    // A needle longer than the text cannot match; an empty needle matches at offset 0.
    if (needle.size() > text.size()) return std::string_view::npos;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Bytes are compared with only A–Z folded, so non-ASCII letters must match exactly, and the
    // result is a byte index into text.
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < needle.size() && lower(text[i + j]) == lower(needle[j])) ++j;
        if (j == needle.size()) return i;
    }
    return std::string_view::npos;
}

bool containsMatch(std::string_view text, std::string_view pattern) {
    // Patterns are few and fixed; each is compiled once.
    static std::mutex lock;
    static std::unordered_map<std::string, std::unique_ptr<icu::RegexPattern>> compiled;
    icu::RegexPattern* regex = nullptr;
    {
        std::lock_guard guard(lock);
        // operator[] inserts an empty entry the first time a pattern is seen.
        auto& slot = compiled[std::string(pattern)];
        if (!slot) {
            UParseError parse{};
            UErrorCode status = U_ZERO_ERROR;
            slot.reset(icu::RegexPattern::compile(unicode(pattern), 0, parse, status));
            // A pattern that fails to compile stays cached as null, so it is never compiled again
            // and every call with it returns false.
            if (U_FAILURE(status)) slot.reset();
        }
        regex = slot.get();
    }
    // The pattern is used outside the lock; entries are never removed, and rehashing moves no
    // compiled pattern, so the pointer stays valid.
    if (!regex) return false;
    const icu::UnicodeString u = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    // Each call makes its own matcher, so threads share only the compiled pattern.
    std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(u, status));
    if (U_FAILURE(status) || !matcher) return false;
    // find looks for a match anywhere in the text, not a match of the whole text.
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

}  // namespace quillet::SpeakerText
