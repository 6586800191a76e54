/*
 * Text helpers built on printf, std::to_chars and ICU, with every ICU call using the root locale.
 * They cover number formatting, ASCII trimming, scalar decoding, lowercasing, splitting text into
 * grapheme clusters, and truncation to a count of user-perceived characters. characters turns
 * UTF-8 into NFC-normalised UTF-16 clusters, and levenshteinDistance compares those cluster lists
 * through another overload.
 */
#include "Vocalith/Shared/StringUtils.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

namespace vocalith {

std::string StringUtils::fixed(double value, int decimals) {
    char text[352];  // room for the largest double at any sensible precision
    // decimals is clamped to 0..17, so fixed(2.5, 30) prints 17 decimals and a negative count
    // prints none.
    std::snprintf(text, sizeof text, "%.*f", std::clamp(decimals, 0, 17), value);
    return text;
}

namespace {

template <class F>
std::string shortestText(F value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, written.ptr);
    // to_chars gives the shortest round-tripping text, which may have no point: 3.0 prints as 3
    // and becomes 3.0, and 1e+20 becomes 1.0e+20.
    if (text.find('.') == std::string::npos) {
        const auto exponent = text.find('e');
        if (exponent == std::string::npos) text += ".0";
        else text.insert(exponent, ".0");
    }
    return text;
}

}  // namespace

std::string StringUtils::shortest(double value) { return shortestText(value); }
std::string StringUtils::shortest(float value) { return shortestText(value); }

std::string StringUtils::trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    // Empty or all-whitespace text gives an empty string; only the six ASCII whitespace characters
    // count, not Unicode spaces.
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

std::vector<int32_t> StringUtils::scalars(std::string_view text) {
    std::vector<int32_t> result;
    int32_t at = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (at < length) {
        UChar32 c = 0;
        // For a malformed sequence c becomes negative, and U8_NEXT still advances at least one
        // byte, so the loop ends.
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, length, c);
        result.push_back(c);
    }
    return result;
}

std::string StringUtils::lowercased(std::string_view text) {
    std::string lowered;
    // Lowering in the root locale applies no language-specific rules such as the Turkish dotless
    // i.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    return lowered;
}

std::vector<std::u16string> StringUtils::characters(std::string_view text) {
    std::vector<std::u16string> result;
    if (text.empty()) return result;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // If the NFC data is unavailable or normalisation fails, the unnormalised text is used and the
    // status is reset so that segmentation can still proceed.
    icu::UnicodeString normalized = U_SUCCESS(status) ? nfc->normalize(source, status) : source;
    if (U_FAILURE(status)) {
        normalized = source;
        status = U_ZERO_ERROR;
    }
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        // Without segmentation data, fall back to code points.
        for (int32_t i = 0; i < normalized.length();) {
            const int32_t next = normalized.moveIndex32(i, 1);
            result.emplace_back(normalized.getBuffer() + i, normalized.getBuffer() + next);
            i = next;
        }
        return result;
    }
    // Offsets from here on are UTF-16 indices into normalized, not byte offsets as with the UText
    // inputs elsewhere.
    breaks->setText(normalized);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        icu::UnicodeString cluster(normalized, start, end - start);
        UErrorCode clusterStatus = U_ZERO_ERROR;
        // Each cluster is normalised again on its own; nfc is tested because getNFCInstance may
        // have failed earlier.
        icu::UnicodeString composed = nfc ? nfc->normalize(cluster, clusterStatus) : cluster;
        if (U_FAILURE(clusterStatus)) composed = cluster;
        result.emplace_back(composed.getBuffer(), composed.getBuffer() + composed.length());
    }
    return result;
}

std::string StringUtils::leadingCharacters(std::string_view text, std::size_t count) {
    if (text.size() <= count) return std::string(text);  // never more characters than bytes
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* source = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status) || !breaks || source == nullptr) {
        utext_close(source);
        // Without ICU the text is simply cut to count bytes.
        return std::string(text.substr(0, count));
    }
    breaks->setText(source, status);
    std::int32_t end = breaks->first();
    // Advances at most count boundaries, and end keeps the last one found. Example: for e, a
    // combining acute and then "ab" (5 bytes), count 2 reaches byte 4 and returns the accented e
    // and a.
    for (std::size_t i = 0; i < count && end != icu::BreakIterator::DONE; ++i) {
        const std::int32_t next = breaks->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    utext_close(source);
    // Over UTF-8 text the iterator's offsets are byte offsets.
    return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

int StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    // Edits are counted over NFC grapheme clusters, so a precomposed é and e followed by a
    // combining accent are at distance 0.
    return levenshteinDistance(characters(a), characters(b));
}

}  // namespace vocalith
