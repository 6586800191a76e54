/*
 * Implements the Unicode text helpers on ICU. UTF-8 is read in place through UText and the scalar
 * macros, grapheme splitting uses a per-thread break iterator, and case mapping and normalization
 * go through a UTF-16 UnicodeString and back. Trimming builds on characters and firstScalar, so it
 * cuts whole clusters judged by their first scalar. When an ICU call fails these functions fall
 * back instead of throwing: characters splits by scalar, and normalization returns the input
 * unchanged.
 */
#include "Vocalith/TTS/Shared/TtsText.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace vocalith {

std::vector<std::string_view> TtsText::characters(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // One break iterator per thread, created on first use and then reused, because an iterator
    // holds the text it walks and so cannot serve two threads at once.
    thread_local std::unique_ptr<icu::BreakIterator> breaks;
    if (!breaks && U_SUCCESS(status))
        breaks.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        if (utext) utext_close(utext);
        // No segmentation available: fall back to scalars.
        for (size_t i = 0; i < text.size();) {
            int32_t next = static_cast<int32_t>(i);
            UChar32 c;
            // U8_NEXT advances past a whole sequence or past ill-formed bytes, so each piece is at
            // least one byte and the loop ends. An e followed by a combining accent yields two
            // pieces here instead of one cluster.
            U8_NEXT(text.data(), next, static_cast<int32_t>(text.size()), c);
            (void)c;
            out.push_back(text.substr(i, static_cast<size_t>(next) - i));
            i = static_cast<size_t>(next);
        }
        return out;
    }
    breaks->setText(utext, status);
    // Boundaries are byte offsets into the UTF-8 text. Each adjacent pair gives one view into the
    // caller's text, so the views live only as long as that text.
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next())
        out.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    utext_close(utext);
    return out;
}

std::u32string TtsText::scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        // U8_NEXT gives a negative value for ill-formed bytes, which becomes U+FFFD.
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string TtsText::utf8(char32_t scalar) {
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    // U8_APPEND fails for surrogates and values above U+10FFFF; those are written as the
    // three-byte UTF-8 encoding of U+FFFD.
    U8_APPEND(buffer, length, 4, static_cast<UChar32>(scalar), error);
    if (error) return "\xEF\xBF\xBD";
    return std::string(buffer, static_cast<size_t>(length));
}

std::string TtsText::utf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) out += utf8(c);
    return out;
}

char32_t TtsText::firstScalar(std::string_view text) {
    // Empty text gives scalar 0.
    if (text.empty()) return 0;
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool TtsText::isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool TtsText::isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool TtsText::isLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool TtsText::isNumeric(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool TtsText::isUppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
// Tab is listed on its own because it is a control character, not a Zs space separator.
bool TtsText::isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

namespace {

template <typename Predicate>
std::string trimmedBy(std::string_view text, Predicate isTrimmed) {
    const auto characters = TtsText::characters(text);
    // Trimming works on whole clusters. A cluster whose first scalar passes the test is dropped
    // entirely, combining marks attached to it included.
    size_t first = 0, last = characters.size();
    while (first < last && isTrimmed(TtsText::firstScalar(characters[first]))) ++first;
    while (last > first && isTrimmed(TtsText::firstScalar(characters[last - 1]))) --last;
    // Text made only of trimmed characters, or empty text, gives an empty string.
    if (first == last) return {};
    const char* begin = characters[first].data();
    // The clusters are views into text, so the kept span runs from the first kept cluster's start
    // to the last kept cluster's end and is copied once.
    const char* end = characters[last - 1].data() + characters[last - 1].size();
    return std::string(begin, static_cast<size_t>(end - begin));
}

}  // namespace

std::vector<std::string> TtsText::split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // A separator at the very end leaves start equal to the size for one more pass that adds
    // nothing. For example, "a,,b," split on ',' gives {"a", "b"}.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string TtsText::trimmedBlanks(std::string_view text) { return trimmedBy(text, isBlank); }
std::string TtsText::trimmedWhiteSpace(std::string_view text) { return trimmedBy(text, isWhiteSpace); }

std::string TtsText::lowercased(std::string_view text) {
    std::string out;
    // The root locale applies no language-specific casing rules, so the result does not depend on
    // the system locale.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string TtsText::uppercased(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

namespace {

std::string normalized(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    // If the normalizer cannot be obtained, or normalizing fails, the input comes back unchanged.
    if (U_FAILURE(status) || normalizer == nullptr) return std::string(text);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace

std::string TtsText::composed(std::string_view text) { return normalized(text, icu::Normalizer2::getNFCInstance); }
std::string TtsText::decomposed(std::string_view text) { return normalized(text, icu::Normalizer2::getNFDInstance); }
std::string TtsText::compatibilityComposed(std::string_view text) {
    return normalized(text, icu::Normalizer2::getNFKCInstance);
}
std::string TtsText::replacingAll(std::string text, std::string_view from, std::string_view to) {
    // An empty `from` would match at every position, so the text is returned as is.
    if (from.empty()) return text;
    // The search resumes after the inserted text, so a `to` containing `from` is not rescanned.
    // For example, "aa" with every a replaced by "aa" gives "aaaa".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool TtsText::isDiacritic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DIACRITIC); }

}  // namespace vocalith
