/*
 * Spells out the numbers in English text so a phonemizer sees only words. Roman list markers such
 * as "(ii)" or "iv." become cardinal words first. The text then goes to the grammar normaliser,
 * and only when the grammar hands it back unchanged do the regex rules here run. They run in a
 * fixed order, from the most specific form (clock times, decades, decimals, ordinals, leading
 * zeros, years) to plain cardinals. Each rule reads its match through SayAsInterpreter and gives
 * no replacement when the words still hold a digit.
 */
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"

#include <charconv>
#include <optional>
#include <unordered_set>

#include <unicode/utf8.h>

#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"
#include "Vocalith/TTS/Shared/NemoTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/TtsRegex.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

using Groups = std::vector<std::string>;

// Compiled once through patterns(). The shared lookbehind and the trailing (?![.,:][0-9]) keep the
// numeric rules off pieces of a longer number, so "1,000" or "3.5.1" is left as written rather
// than read piece by piece.
struct Patterns {
    TtsRegex romanParenthesized{R"((?<!\p{L})\(([ivx]{1,7}|[IVX]{1,7})\)(?![\p{L}0-9]))"};
    TtsRegex romanEnumerator{R"((^[ \t]*|[;:,.]\s)([ivx]{1,7}|[IVX]{1,7})(\)(?![\p{L}0-9])|\.(?=\s)))",
                             {.caseInsensitive = false, .multiline = true}};
    // Accepts 0 to 39: up to three X, then one units form. The empty string also matches, and it
    // yields 0.
    TtsRegex romanForm{R"(^(X{0,3})(IX|IV|V?I{0,3})$)"};
    TtsRegex meridiemTime{R"((?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))"};
    TtsRegex decade{R"((?<![A-Za-z0-9.,:])'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9]))"};
    TtsRegex decimal{R"((?<![A-Za-z0-9.,:])([0-9]+)\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"};
    TtsRegex ordinal{R"((?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z]))"};
    TtsRegex leadingZero{R"((?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"};
    TtsRegex year{R"((?<![A-Za-z0-9.,:])([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9]))"};
    TtsRegex cardinal{R"((?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"};
};

// A function-local static is initialised once, even when the first calls come at the same time.
const Patterns& patterns() {
    static const Patterns built;
    return built;
}

// A reading such as "twenty-one" becomes "twenty one".
std::string hyphensToBlanks(std::string text) {
    for (char& c : text)
        if (c == '-') c = ' ';
    return text;
}

// SayAsInterpreter hands back unreadable text trimmed, so digits left in the words mark a failed
// reading, and that match gets no replacement.
std::optional<std::string> unlessDigit(std::string words) {
    if (EnglishTextNormalizer::containsDigit(words)) return std::nullopt;
    return words;
}

std::string reading(std::string_view content, std::string_view kind) {
    return SayAsInterpreter::interpret(content, kind, std::nullopt);
}

// The value of a numeral of 1 to 39, or 0 when it is not one.
int romanValue(std::string_view token) {
    const std::string upper = TtsText::uppercased(token);
    const auto match = patterns().romanForm.firstMatch(upper);
    if (!match) return 0;
    static const std::vector<std::pair<std::string, int>> units = {
        {"", 0}, {"I", 1}, {"II", 2}, {"III", 3}, {"IV", 4}, {"V", 5}, {"VI", 6}, {"VII", 7}, {"VIII", 8}, {"IX", 9}};
    // Example: "xiv" upper-cases to "XIV"; tens "X" and rest "IV" give 1·10 + 4 = 14.
    const std::string tens = match->group(upper, 1), rest = match->group(upper, 2);
    for (const auto& [text, value] : units)
        if (text == rest) return static_cast<int>(tens.size()) * 10 + value;
    return 0;
}

std::optional<std::string> romanWords(std::string_view token, bool several) {
    const int value = romanValue(token);
    if (value <= 0) return std::nullopt;
    // With a single numeral in the text, only a self-evident one is spelled, so a lone "v" or "I"
    // stays a letter. With several numerals, any valid one is spelled.
    if (!several && !EnglishTextNormalizer::isSelfEvidentEnumerator(token)) return std::nullopt;
    return unlessDigit(hyphensToBlanks(reading(std::to_string(value), "cardinal")));
}

// Four digits from 1000 to 2099 are read as a year only where a year is plausible; elsewhere ("1000
// items") they are a count and fall to the cardinal rule.
bool isYearContext(std::string_view text, size_t start, size_t end) {
    static const std::unordered_set<std::string> cues = {
        "in", "since", "until", "till", "during", "circa", "from", "before", "after", "year",
        "spring", "summer", "autumn", "winter", "fall", "january", "february", "march", "april", "may", "june",
        "july", "august", "september", "october", "november", "december", "jan", "feb", "mar", "apr", "jun",
        "jul", "aug", "sep", "sept", "oct", "nov", "dec"};
    static const std::unordered_set<std::string> months = {
        "january", "february", "march", "april", "may", "june", "july", "august", "september", "october",
        "november", "december", "jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep", "sept", "oct", "nov", "dec"};
    static const std::unordered_set<std::string> eras = {"ad", "bc", "ce", "bce", "a.d.", "b.c."};

    // Every scan below stops at the first character that settles it, so a long text with many numbers
    // is read once, not once per number.
    auto isPunctuation = [](char c) { return std::string_view(".,;:!?()\"'").find(c) != std::string_view::npos; };
    auto isSpaceBefore = [&](size_t i) {  // the white-space scalar ending at byte i, or 0
        int32_t at = static_cast<int32_t>(i);
        UChar32 c;
        U8_PREV(text.data(), 0, at, c);
        return c >= 0 && TtsText::isWhiteSpace(static_cast<char32_t>(c)) ? i - static_cast<size_t>(at) : 0;
    };
    auto isSpaceAfter = [&](size_t i) {  // the white-space scalar starting at byte i, or 0
        int32_t at = static_cast<int32_t>(i);
        UChar32 c;
        U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
        return c >= 0 && TtsText::isWhiteSpace(static_cast<char32_t>(c)) ? static_cast<size_t>(at) - i : 0;
    };
    // Before: white space, then only sentence punctuation, then white space, back to the start of the text.
    size_t b = start;
    for (size_t n; b > 0 && (n = isSpaceBefore(b)) != 0;) b -= n;
    while (b > 0 && isPunctuation(text[b - 1])) --b;
    for (size_t n; b > 0 && (n = isSpaceBefore(b)) != 0;) b -= n;
    size_t a = end;
    for (size_t n; a < text.size() && (n = isSpaceAfter(a)) != 0;) a += n;
    const size_t afterStart = a;
    while (a < text.size() && isPunctuation(text[a])) ++a;
    for (size_t n; a < text.size() && (n = isSpaceAfter(a)) != 0;) a += n;
    // A number with nothing but white space and punctuation around it, such as a whole text of
    // "1999.", counts as a year.
    if (b == 0 && a == text.size()) return true;

    // Up to two words before the number, lower-cased, punctuation dropped.
    std::vector<std::string> previous;
    size_t i = start;
    // Words are runs of ASCII letters and digits, and anything between them is skipped. A word
    // over 16 letters is kept as an empty entry, so it still takes one of the two places but
    // matches nothing.
    while (previous.size() < 2 && i > 0) {
        while (i > 0 && !std::isalnum(static_cast<unsigned char>(text[i - 1]))) --i;
        size_t wordEnd = i;
        while (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1]))) --i;
        // No cue is longer than nine letters; a longer word is read no further.
        if (wordEnd > i && wordEnd - i <= 16) previous.push_back(TtsText::lowercased(text.substr(i, wordEnd - i)));
        else if (wordEnd > i) previous.emplace_back();
    }
    // A cue counts only as the nearest word before the number. A month counts in either of the two
    // places, as in "March 5, 1999", where the words are "5" and "march".
    if (!previous.empty() && cues.count(previous[0]) != 0) return true;
    for (const std::string& word : previous)
        if (months.count(word) != 0) return true;

    // The word after the number; an era is a few letters, so a long run is not one.
    size_t nextEnd = afterStart;
    while (nextEnd < text.size() && nextEnd - afterStart <= 16 && isSpaceAfter(nextEnd) == 0) ++nextEnd;
    // A run over 16 bytes without white space cannot be an era, so the number is not a year.
    if (nextEnd - afterStart > 16) return false;
    std::string next = TtsText::lowercased(text.substr(afterStart, nextEnd - afterStart));
    while (!next.empty() && (next.back() == ',' || next.back() == ';' || next.back() == '!' || next.back() == '?'))
        next.pop_back();
    // Examples: "1066 AD," ends as "ad"; "1066 A.D." matches "a.d." with its dots; "1099 BC."
    // drops the final dot to match "bc".
    return eras.count(next) != 0 || (next.size() > 1 && next.back() == '.' && eras.count(next.substr(0, next.size() - 1)) != 0);
}

std::string spellYears(std::string_view text) {
    const auto found = patterns().year.matches(text);
    // This list runs parallel to the matches. An empty entry gives that match no replacement,
    // which leaves it for the cardinal rule that runs next.
    std::vector<std::optional<std::string>> replacements(found.size());
    for (size_t k = 0; k < found.size(); ++k) {
        const std::string digits = found[k].group(text, 1);
        // The pattern takes exactly four ASCII digits, so stoi cannot fail here.
        const int value = std::stoi(digits);
        if (value < 1000 || value > 2099 || !isYearContext(text, found[k].start(), found[k].end())) continue;
        replacements[k] = unlessDigit(hyphensToBlanks(reading(digits, "year")));
    }
    return TtsRegex::splice(text, found, replacements);
}

}  // namespace

bool EnglishTextNormalizer::containsDigit(std::string_view text) {
    for (char32_t c : TtsText::scalars(text))
        if (TtsText::isNumeric(c)) return true;
    return false;
}

bool EnglishTextNormalizer::isSelfEvidentEnumerator(std::string_view token) {
    // Only lower-case tokens pass. "i" passes, and any other single character ("v", "x") fails. A
    // longer token passes unless it is all "x", so "ii" and "iv" pass and "xx" fails.
    if (TtsText::lowercased(token) != token) return false;
    if (token == "i") return true;
    if (TtsText::characters(token).size() == 1) return false;
    return token.find_first_not_of('x') != std::string_view::npos;
}

std::vector<std::string> EnglishTextNormalizer::romanEnumeratorMatches(std::string_view text) {
    std::vector<std::string> candidates;
    // Both patterns feed one list, which spellRomanEnumerators uses to count the numerals in the
    // text.
    for (const auto& match : patterns().romanParenthesized.matches(text)) candidates.push_back(match.group(text, 1));
    for (const auto& match : patterns().romanEnumerator.matches(text)) candidates.push_back(match.group(text, 2));
    return candidates;
}

std::string EnglishTextNormalizer::pluralizeLastWord(std::string_view words) {
    std::vector<std::string> pieces = TtsText::split(words, ' ');
    if (pieces.empty()) return std::string(words);
    std::string& last = pieces.back();
    // Examples: "twenty" becomes "twenties", "nineteen eighty" becomes "nineteen eighties", and
    // "hundred" becomes "hundreds".
    if (last.back() == 'y') {
        last.pop_back();
        last += "ies";
    } else {
        last += "s";
    }
    std::string out;
    // Rejoins the pieces with a single blank between each.
    for (const std::string& piece : pieces) out += (out.empty() ? "" : " ") + piece;
    return out;
}

std::string EnglishTextNormalizer::spellRomanEnumerators(std::string_view text) {
    int counting = 0;
    // Only candidates that form a real numeral count toward deciding whether several are present.
    for (const std::string& candidate : romanEnumeratorMatches(text))
        if (romanValue(candidate) > 0) ++counting;
    if (counting == 0) return std::string(text);
    const bool several = counting > 1;
    // Parenthesised markers go first, then list markers on that result. In the second pass, g[1]
    // and g[3] keep the lead-in and the closing ")" or ".".
    const std::string pass1 = patterns().romanParenthesized.apply(text, [&](const Groups& g) -> std::optional<std::string> {
        auto words = romanWords(g[1], several);
        if (!words) return std::nullopt;
        return "(" + *words + ")";
    });
    return patterns().romanEnumerator.apply(pass1, [&](const Groups& g) -> std::optional<std::string> {
        auto words = romanWords(g[2], several);
        if (!words) return std::nullopt;
        return g[1] + *words + g[3];
    });
}

std::string EnglishTextNormalizer::spellNumericForms(std::string_view text) {
    const Patterns& p = patterns();
    // Example: "3:05 pm" reads "3:05" as a time and appends " p m". The forms "pm", "PM", "p.m."
    // and "p.m" all select the same letter.
    std::string out = p.meridiemTime.apply(text, [](const Groups& g) -> std::optional<std::string> {
        const std::string letter = TtsText::lowercased(g[3]);
        return unlessDigit(hyphensToBlanks(reading(g[1] + ":" + g[2], "time")) + (letter == "p" ? " p m" : " a m"));
    });
    out = p.decade.apply(out, [](const Groups& g) -> std::optional<std::string> {
        const std::string& digits = g[1];
        // The digits must end in 0 and not be all zeros. "1980s" is read as a year and "'90s" as a
        // cardinal, and both are then pluralised; "00s" and "1985s" are left as written.
        if (digits.back() != '0' || digits.find_first_not_of('0') == std::string::npos) return std::nullopt;
        const std::string words = hyphensToBlanks(reading(digits, digits.size() == 4 ? "year" : "cardinal"));
        if (words.empty() || containsDigit(words)) return std::nullopt;
        return pluralizeLastWord(words);
    });
    out = p.decimal.apply(out, [](const Groups& g) -> std::optional<std::string> {
        // Example: in "3.14", "3" is read as a cardinal and "14" with the digits kind, joined by "
        // point ".
        const std::string whole = hyphensToBlanks(reading(g[1], "cardinal"));
        const std::string fraction = reading(g[2], "digits");
        if (containsDigit(whole) || containsDigit(fraction)) return std::nullopt;
        return whole + " point " + fraction;
    });
    out = p.ordinal.apply(out, [](const Groups& g) -> std::optional<std::string> {
        // parseInteger gives nothing for a run past the signed 64-bit range, so that ordinal stays
        // as written.
        const auto number = SayAsInterpreter::parseInteger(g[1]);
        if (!number) return std::nullopt;
        // The suffix must agree with the number: 11 to 13 take "th" whatever the last digit, so
        // "12th" and "21st" are read. "21th" gets no replacement, and because letters follow it,
        // the cardinal rule skips it too.
        const int64_t lastTwo = *number % 100, last = *number % 10;
        const char* expected = (lastTwo >= 11 && lastTwo <= 13) || last < 1 || last > 3 ? "th"
                               : last == 1                                            ? "st"
                               : last == 2                                            ? "nd"
                                                                                      : "rd";
        if (TtsText::lowercased(g[2]) != expected) return std::nullopt;
        return unlessDigit(hyphensToBlanks(reading(g[1], "ordinal")));
    });
    // This runs before the year and cardinal rules, so "007" or "0123" is read with the digits
    // kind, not as a year or a count.
    out = p.leadingZero.apply(out, [](const Groups& g) { return unlessDigit(reading(g[1], "digits")); });
    // Years come before cardinals, so a four-digit number the year rule rejects is still read as a
    // count.
    out = spellYears(out);
    return p.cardinal.apply(out, [](const Groups& g) { return unlessDigit(hyphensToBlanks(reading(g[1], "cardinal"))); });
}

std::string EnglishTextNormalizer::normalizeForFrontend(std::string_view text) {
    // Roman markers are spelled before the grammar sees the text, and the number rules fall back
    // on this spelled text too.
    const std::string enumerated = spellRomanEnumerators(text);
    // The grammar's NULL comes back as its input, which counts as unchanged.
    std::string spoken = NemoTextNormalizer::normalize(enumerated, NemoTextNormalizer::Language::english());
    // Any change by the grammar is taken whole; the regex rules run only on text the grammar left
    // unchanged.
    if (spoken != enumerated) return spoken;
    return spellNumericForms(enumerated);
}

}  // namespace vocalith
