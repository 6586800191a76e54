/*
 * Turns normalized text into one phoneme string. Scalars are split into letter-run, digit-run and
 * single-symbol tokens with scalar offsets, and touching letter-hyphen-letter runs become compound
 * items. Punctuation then either closes a clause, stays inside it as a spoken literal, is dropped,
 * or marks a break before the next word. Each clause goes to phonemizeClause and its pieces are
 * joined with spaces; finally runs of spaces are collapsed and the ends trimmed.
 */
#include <unicode/uchar.h>

#include "Vocalith/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {
namespace {

// Combining marks count as letters, so a decomposed accent stays inside its word.
bool isLetter(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}
bool isDigit(char32_t c) {
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}
// Unicode separators, plus the ASCII controls from tab to carriage return and U+0085.
bool isSpace(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0 || (c >= 0x09 && c <= 0x0D) ||
           c == 0x85;
}

// Exactly one of item and punct is filled. start and end are scalar offsets, used to tell whether
// punctuation touches its neighbours.
struct Entry {
    std::optional<LuxTtsG2p::Item> item;
    std::string punct;
    size_t start = 0;
    size_t end = 0;
};

}  // namespace

std::vector<LuxTtsG2p::RawToken> LuxTtsG2p::rawTokens(std::string_view text) {
    const std::u32string scalars = TtsText::scalars(text);
    std::vector<RawToken> tokens;
    size_t i = 0;
    while (i < scalars.size()) {
        const char32_t c = scalars[i];
        if (isSpace(c)) {
            ++i;
            continue;
        }
        // A scalar that is neither letter nor digit becomes a one-scalar token of its own.
        const size_t start = i++;
        // Letters of any script keep a word whole ("café", "naïve"); digits of any script stay together.
        if (isLetter(c))
            while (i < scalars.size() && (isLetter(scalars[i]) || scalars[i] == U'\'')) ++i;
        else if (isDigit(c))
            while (i < scalars.size() && isDigit(scalars[i])) ++i;
        tokens.push_back({TtsText::utf8(std::u32string_view(scalars).substr(start, i - start)), start, i});
    }
    return tokens;
}

std::string LuxTtsG2p::phonemize(std::string_view text) const {
    std::string normalized = LuxTtsEnglishNormalizer::normalize(text);
    return phonemizeNormalized(normalized);
}

std::string LuxTtsG2p::phonemizeNormalized(std::string_view text) const {
    const std::vector<RawToken> tokens = rawTokens(text);
    const auto startsWithLetter = [&](size_t k) { return isLetter(TtsText::firstScalar(tokens[k].text)); };

    std::vector<Entry> entries;
    for (size_t k = 0; k < tokens.size();) {
        const char32_t first = TtsText::firstScalar(tokens[k].text);
        if (!isLetter(first) && !isDigit(first)) {
            entries.push_back({std::nullopt, tokens[k].text, tokens[k].start, tokens[k].end});
            ++k;
            continue;
        }
        const auto joinsHyphen = [&](size_t m) {
            return m + 1 < tokens.size() && tokens[m].text == "-" && tokens[m].start == tokens[m - 1].end &&
                   startsWithLetter(m + 1) && tokens[m + 1].start == tokens[m].end;
        };
        // A hyphen joins only when it touches both neighbours and the next token starts with a
        // letter. "up-to-date" becomes one item with three parts, while "a - b" and "a-2" stay
        // separate.
        if (isLetter(first) && joinsHyphen(k + 1)) {
            std::vector<std::string> parts = {tokens[k].text};
            size_t m = k + 1;
            while (joinsHyphen(m)) {
                parts.push_back(tokens[m + 1].text);
                m += 2;
            }
            entries.push_back({Item::hyph(std::move(parts)), {}, tokens[k].start, tokens[m - 1].end});
            k = m;
            continue;
        }
        entries.push_back({Item::word(tokens[k].text), {}, tokens[k].start, tokens[k].end});
        ++k;
    }

    std::vector<Item> clause;
    std::vector<bool> breakBefore;
    bool pendingBreak = false;
    std::string output;
    const auto flush = [&] {
        if (!clause.empty()) {
            std::string joined;
            // Every clause is passed as clause-initial, and empty pieces are dropped before
            // joining.
            for (const std::string& piece : phonemizeClause(clause, true, breakBefore))
                if (!piece.empty()) joined += (joined.empty() ? "" : " ") + piece;
            output += joined;
        }
        clause.clear();
        breakBefore.clear();
        pendingBreak = false;
    };
    for (size_t k = 0; k < entries.size(); ++k) {
        Entry& entry = entries[k];
        if (entry.item) {
            clause.push_back(std::move(*entry.item));
            breakBefore.push_back(pendingBreak);
            pendingBreak = false;
            continue;
        }
        std::string p = entry.punct;
        // Em and en dashes end a clause like a semicolon.
        if (p == "\u2014" || p == "\u2013") p = ";";
        // Glued means the punctuation has neighbours on both sides with no space between, as in
        // "a.b".
        const bool glued = k > 0 && k + 1 < entries.size() && entries[k - 1].end == entry.start &&
                           entries[k + 1].start == entry.end;
        if (isClausePunct(p) || p == "\u2026") {
            // A glued period or exclamation mark is voiced as a literal inside the clause. A glued
            // comma is dropped, and a glued question mark ends the clause without being written.
            if (glued && p == ".") {
                clause.push_back(Item::literal("dˈɑːt"));
                breakBefore.push_back(false);
            } else if (glued && p == "!") {
                clause.push_back(Item::literal("ˈɛkskləmˌeɪʃən"));
                breakBefore.push_back(false);
            } else if (glued && p == ",") {
            } else if (glued && p == "?" && !clause.empty()) {
                flush();
            } else {
                flush();
                // Only comma, semicolon and colon get a trailing space. An ellipsis ends the
                // clause but writes nothing.
                if (p != "\u2026") output += p + (p == "," || p == ";" || p == ":" ? " " : "");
            }
        } else if (p.size() == 1 && std::string_view("\"'()[]").find(p[0]) != std::string_view::npos) {
            // Quotes and brackets never end a clause; they mark a break before the next word, and
            // only once a clause has begun. A flush clears a pending break. Any other symbol is
            // dropped.
            if (!clause.empty()) pendingBreak = true;
        } else if (p == "\u00AB" || p == "\u00BB") {
            if (!clause.empty()) pendingBreak = true;
        }
    }
    flush();

    std::string collapsed;
    for (const char c : output) {
        if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
        collapsed += c;
    }
    const size_t begin = collapsed.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const size_t end = collapsed.find_last_not_of(" \t");
    return collapsed.substr(begin, end - begin + 1);
}

}  // namespace vocalith
