/*
 * Replaces fixed spoken phrases with written forms from one table whose entries say where they may
 * apply. parse walks the table in order. Whole-text and idiom entries must be the entire trimmed
 * text and return at once. The others replace their first whole-word, case-insensitive occurrence;
 * a title is replaced only before a possible name and not after a word that rules a title out.
 * parse_span, may_start_span, titleRuledOut and phrase_fits let a caller try a span and check it
 * against its neighbouring words.
 */
#include "TextNorm/itn/en/whitelist.hpp"

#include <algorithm>
#include <array>

#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::whitelist {
namespace {

// wholeText and idiom entries match only the whole trimmed text; anywhere and title entries match
// inside a longer text.
enum class Use { anywhere, wholeText, title, idiom };

struct Replacement {
    std::string_view spoken;
    std::string_view written;
    Use use;
};

// Spoken forms must be lower-case, because findWord lowers only the text side. Inner entries apply
// in table order, each to the text already changed by the ones before it.
constexpr std::array<Replacement, 15> REPLACEMENTS = {{
    {"l g a eleven fifty", "LGA 1150", Use::anywhere},
    {"p c i e x eight", "PCIe x8", Use::wholeText},
    {"s and p five hundred", "S&P 500", Use::anywhere},
    {"seven eleven", "7-eleven", Use::anywhere},
    {"cat five e", "CAT5e", Use::wholeText},
    {"c u d n n", "cuDNN", Use::wholeText},
    {"r t x", "RTX", Use::wholeText},
    {"for example", "e.g.", Use::anywhere},
    {"doctor", "dr.", Use::title},
    {"misses", "mrs.", Use::title},
    {"mister", "mr.", Use::title},
    {"saint", "st.", Use::title},
    {"fifty fifty", "50/50", Use::idiom},
    {"twenty four seven", "24/7", Use::idiom},
    {"twenty four seven three sixty five", "24/7/365", Use::idiom},
}};

// Words after which a title word is no title: "he misses the bus", "the doctor said so".
constexpr std::array<std::string_view, 52> NOT_A_NAME = {
    "the",  "a",    "an",    "this",  "that",  "these", "those", "my",    "your",   "his", "her",
    "its",  "our",  "their", "me",    "him",   "us",    "them",  "it",    "you",    "to",  "at",
    "in",   "on",   "of",    "for",   "with",  "out",   "up",    "is",    "was",    "are", "were",
    "said", "says", "told",  "asked", "will",  "would", "can",   "could", "should", "has", "had",
    "have", "did",  "does",  "who",   "which", "about", "again", "today"};

// Words after which a title word is no title: "the doctor", "a doctor", "my doctor", "she misses".
constexpr std::array<std::string_view, 28> NO_TITLE_AFTER = {
    "the",  "a",    "an",    "my",    "your",  "his",  "her",  "its", "our",     "their",
    "this", "that", "these", "those", "every", "each", "any",  "no",  "another", "some",
    "i",    "you",  "he",    "she",   "it",    "we",   "they", "who"};

char asciiLower(char c) {
    return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// An apostrophe keeps a word together: "doctor's" is no title.
bool isWordCharacter(char c) {
    // Bytes of 0x80 and above count as word characters, so a UTF-8 letter beside a phrase keeps it
    // from being a whole word.
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '\'' || (c & 0x80) != 0;
}

// The first whole-word, ASCII-case-insensitive occurrence of `phrase` in `text` at or after `from`.
std::size_t findWord(std::string_view text, std::string_view phrase, std::size_t from) {
    // Tries every start position, so the cost is the text length times the phrase length.
    for (std::size_t at = from; at + phrase.size() <= text.size(); ++at) {
        bool equal = true;
        for (std::size_t k = 0; k < phrase.size() && equal; ++k)
            equal = asciiLower(text[at + k]) == phrase[k];
        if (!equal) continue;
        // In "the doctor's" the letters of "doctor" match, but the apostrophe after them fails
        // endsWord, so the search goes on.
        const bool startsWord = at == 0 || !isWordCharacter(text[at - 1]);
        const std::size_t end = at + phrase.size();
        const bool endsWord = end == text.size() || !isWordCharacter(text[end]);
        if (startsWord && endsWord) return at;
    }
    return std::string_view::npos;
}

// A title stands before a name: another word must follow, and not one that no name is.
bool titleBeforeName(std::string_view text, std::size_t end) {
    // Only the next word: splitting the whole rest at every candidate made long texts quadratic.
    const std::string_view following = firstWord(text.substr(end));
    if (following.empty()) return false;
    const std::string next = lower(following);
    return std::find(NOT_A_NAME.begin(), NOT_A_NAME.end(), next) == NOT_A_NAME.end();
}

// The word that ends before `at`, or "".
std::string_view wordBefore(std::string_view text, std::size_t at) {
    // Only plain spaces separate words here; at the start of the text the result is empty.
    std::size_t end = at;
    while (end > 0 && text[end - 1] == ' ') --end;
    std::size_t start = end;
    while (start > 0 && text[start - 1] != ' ') --start;
    return text.substr(start, end - start);
}

bool noTitleAfter(std::string_view word) {
    return contains(NO_TITLE_AFTER, lower(word));
}

}  // namespace

// Only a whole first word can match, so "doctors" is no title; both words are lowered before the
// lookups.
bool titleRuledOut(std::string_view previousWord, std::string_view text) {
    const std::string first = lower(firstWord(text));
    const bool title = std::any_of(REPLACEMENTS.begin(), REPLACEMENTS.end(), [&](const Replacement& r) {
        return r.use == Use::title && r.spoken == first;
    });
    return title && noTitleAfter(previousWord);
}

bool phrase_fits(std::string_view text, std::string_view previousWord, std::string_view nextWord) {
    // Only "seven eleven" has a context rule; every other text fits. previousWord is compared as
    // given.
    if (lower(trim(text)) != "seven eleven") return true;
    constexpr std::array<std::string_view, 10> placeBefore = {"the",     "a",       "to",   "from", "local",
                                                              "nearest", "another", "this", "that", "every"};
    return contains(placeBefore, previousWord) || nextWord == "store" || nextWord == "stores" ||
           nextWord == "shop";
}

std::optional<std::string> parse(std::string_view text) {
    // `l` only tests cheaply whether a phrase occurs at all. Positions come from findWord on
    // `result`, which keeps the speaker's case and changes as entries are replaced.
    const std::string l = lower(text);
    const std::string_view t = trim(l);
    std::string result(text);
    bool changed = false;
    for (const auto& r : REPLACEMENTS) {
        if (r.use == Use::wholeText || r.use == Use::idiom) {
            if (t == r.spoken) return std::string(r.written);
            continue;
        }
        if (l.find(r.spoken) == std::string::npos) continue;
        std::size_t at = findWord(result, r.spoken, 0);
        // A title occurrence is skipped when no name follows it or a ruling-out word comes before
        // it. In "the doctor saw doctor smith" the first "doctor" follows "the", so the second one
        // is replaced. Only one occurrence per entry is replaced.
        while (at != std::string::npos && r.use == Use::title &&
               (!titleBeforeName(result, at + r.spoken.size()) || noTitleAfter(wordBefore(result, at)))) {
            at = findWord(result, r.spoken, at + 1);
        }
        if (at == std::string::npos) continue;
        std::string written(r.written);
        // Raise only a small letter: "S&P 500" and "7-eleven" begin with no such letter.
        if (isAsciiUpper(result[at]) && written[0] >= 'a' && written[0] <= 'z') {
            written[0] = static_cast<char>(written[0] - 'a' + 'A');
        }
        result.replace(at, r.spoken.size(), written);
        changed = true;
    }
    if (!changed) return std::nullopt;
    return result;
}

bool may_start_span(std::string_view word) {
    const std::string first = lower(word);
    return std::any_of(REPLACEMENTS.begin(), REPLACEMENTS.end(), [&](const Replacement& r) {
        // Only a whole leading word matches: "seven" starts "seven eleven", while "sev" starts
        // nothing because the next character there is no space.
        return r.spoken.starts_with(first) &&
               (r.spoken.size() == first.size() || r.spoken[first.size()] == ' ');
    });
}

std::optional<std::string> parse_span(std::string_view text) {
    if (!may_start_span(firstWord(text))) return std::nullopt;
    const std::string l = lower(trim(text));
    const auto ws = words(l);
    if (ws.empty()) return std::nullopt;
    // A title alone is no span; with a title, exactly one word must follow it (titleAndName).
    const bool exactPhrase = std::any_of(REPLACEMENTS.begin(), REPLACEMENTS.end(), [&](const Replacement& r) {
        return r.use != Use::title && l == r.spoken;
    });
    const bool titleAndName =
        ws.size() == 2 && std::any_of(REPLACEMENTS.begin(), REPLACEMENTS.end(), [&](const Replacement& r) {
            return r.use == Use::title && ws[0] == r.spoken;
        });
    if (!exactPhrase && !titleAndName) return std::nullopt;
    // parse may still give nothing, for example when a title is followed by a word in NOT_A_NAME.
    return parse(text);
}

}  // namespace textnorm::itn::en::whitelist
