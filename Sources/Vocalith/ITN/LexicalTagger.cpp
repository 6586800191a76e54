#include "Vocalith/ITN/LexicalTagger.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "Vocalith/ITN/EnglishLexicon.hpp"

namespace vocalith {
namespace {

using namespace std::string_view_literals;

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view word) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

constexpr std::string_view kDeterminers[] = {
    "the",   "a",     "an",    "this", "that",  "these",   "those", "my",  "your",    "his",    "her",
    "its",   "our",   "their", "each", "every", "no",      "some",  "any", "another", "either", "neither",
    "which", "whose", "what",  "all",  "both",  "several", "many",  "few", "much",    "such",   "whatever"};
constexpr std::string_view kPronouns[] = {
    "i",       "you",      "he",        "she",        "it",         "we",       "they",
    "me",      "him",      "us",        "them",       "myself",     "yourself", "himself",
    "herself", "itself",   "ourselves", "themselves", "who",        "whom",     "someone",
    "anyone",  "everyone", "something", "anything",   "everything", "nothing",  "nobody"};
constexpr std::string_view kPrepositions[] = {
    "of",     "in",    "on",     "at",     "to",     "for",     "with",    "by",      "from",    "about",
    "into",   "onto",  "over",   "under",  "after",  "before",  "between", "through", "during",  "without",
    "within", "along", "across", "behind", "beyond", "near",    "off",     "around",  "against", "among",
    "upon",   "via",   "per",    "than",   "toward", "towards", "until",   "since",   "despite", "like"};
constexpr std::string_view kConjunctions[] = {"and",    "or",      "but",      "nor",    "so",
                                              "yet",    "because", "although", "though", "if",
                                              "unless", "while",   "whereas",  "whether"};
// After these a word that can be a verb is one: "to dash", "will slash", "we dot".
constexpr std::string_view kBeforeVerbs[] = {"to",     "will",  "would",  "can",   "could",  "shall",
                                             "should", "must",  "might",  "may",   "do",     "does",
                                             "did",    "i",     "we",     "they",  "you",    "he",
                                             "she",    "let's", "please", "don't", "didn't", "won't"};
constexpr std::string_view kNumberWords[] = {
    "zero",    "oh",       "one",       "two",      "three",    "four",    "five",     "six",
    "seven",   "eight",    "nine",      "ten",      "eleven",   "twelve",  "thirteen", "fourteen",
    "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen", "twenty",  "thirty",   "forty",
    "fifty",   "sixty",    "seventy",   "eighty",   "ninety",   "hundred", "thousand", "million",
    "billion", "trillion", "point",     "double",   "triple"};
// Auxiliaries before a participle: "were running", "has stopped".
constexpr std::string_view kAuxiliaries[] = {"am",   "is",  "are",  "was", "were", "be",
                                             "been", "has", "have", "had", "being"};
// The names of marks and symbols that a dictation may mean as the sign itself.
constexpr std::string_view kSignNames[] = {"period",     "dot",       "dash",   "colon",     "pipe",
                                           "slash",      "plus",      "hash",   "percent",   "hyphen",
                                           "underscore", "backslash", "comma",  "semicolon", "ellipsis",
                                           "ampersand",  "asterisk",  "equals", "tilde"};
// Signs that join the parts of an address or a path, and the words that join an e-mail address.
constexpr std::string_view kAddressJoiners[] = {"dot", "slash",  "dash",       "colon",
                                                "at",  "hyphen", "underscore", "backslash"};
// What follows a dot only in an address or a file name: top-level domains and file endings.
constexpr std::string_view kAddressParts[] = {
    "com",  "org",  "net", "edu",  "gov", "io",   "co",  "uk",   "de",  "fr",   "ca",
    "au",   "info", "biz", "tv",   "app", "dev",  "txt", "pdf",  "doc", "docx", "jpg",
    "jpeg", "png",  "gif", "html", "htm", "json", "csv", "md",   "py",  "cpp",  "js",
    "ts",   "zip",  "exe", "mp3",  "mp4", "wav",  "xml", "yaml", "yml", "sh",   "log"};

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isWordByte(char c) {
    return isAsciiLetter(c) || isDigit(c) || c == '\'' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

struct Word {
    std::string lower;
    std::size_t start = 0;
    // A mark between this word and the one before ("home. Period") ends the context.
    bool breakBefore = false;
};

std::vector<Word> wordsOf(std::string_view text) {
    std::vector<Word> words;
    bool pendingBreak = false;
    for (std::size_t i = 0; i < text.size();) {
        if (!isWordByte(text[i])) {
            const char c = text[i];
            if (c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == '(' ||
                c == ')' || c == '"')
                pendingBreak = true;
            ++i;
            continue;
        }
        Word w;
        w.start = i;
        w.breakBefore = pendingBreak;
        pendingBreak = false;
        while (i < text.size() && isWordByte(text[i])) {
            const char c = text[i];
            w.lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            ++i;
        }
        words.push_back(std::move(w));
    }
    return words;
}

bool isNumber(std::string_view w) {
    if (!w.empty() && std::all_of(w.begin(), w.end(), isDigit)) return true;
    // A number written with a hyphen: "twenty-five".
    const std::size_t dash = w.find('-');
    if (dash != std::string_view::npos && dash > 0)
        return among(kNumberWords, w.substr(0, dash)) && among(kNumberWords, w.substr(dash + 1));
    return among(kNumberWords, w);
}

bool isDeterminer(std::string_view w) {
    return among(kDeterminers, w) || w.ends_with("'s");
}

std::optional<LexicalClass> closedClass(std::string_view w) {
    if (isNumber(w) && w != "point" && w != "double" && w != "triple") return LexicalClass::number;
    if (among(kDeterminers, w)) return LexicalClass::determiner;
    if (among(kPronouns, w)) return LexicalClass::pronoun;
    if (among(kPrepositions, w)) return LexicalClass::preposition;
    if (among(kConjunctions, w)) return LexicalClass::conjunction;
    return std::nullopt;
}

// The list's classes of a word, or a guess from its ending for a word it does not hold.
WordClasses classesOf(std::string_view w) {
    if (auto found = EnglishLexicon::lookup(w)) return *found;
    WordClasses guess;
    const auto set = [&](WordClasses::Bit b) {
        guess.bits = b;
        guess.main = b;
    };
    if (w.size() > 4 && w.ends_with("ly"))
        set(WordClasses::adverb);
    else if (w.size() > 5 && (w.ends_with("ing") || w.ends_with("ed")))
        set(WordClasses::verb);
    else if (w.size() > 5 && (w.ends_with("ous") || w.ends_with("ful") || w.ends_with("ive") ||
                              w.ends_with("able") || w.ends_with("ible") || w.ends_with("less")))
        set(WordClasses::adjective);
    else
        set(WordClasses::noun);
    return guess;
}

LexicalClass classOf(WordClasses::Bit b) {
    switch (b) {
        case WordClasses::verb:
            return LexicalClass::verb;
        case WordClasses::adjective:
            return LexicalClass::adjective;
        case WordClasses::adverb:
            return LexicalClass::adverb;
        default:
            return LexicalClass::noun;
    }
}

bool canBe(std::string_view w, WordClasses::Bit b) {
    return !closedClass(w) && classesOf(w).has(b);
}

bool mainlyAdjective(std::string_view w) {
    return !closedClass(w) && classesOf(w).main == WordClasses::adjective;
}

// A sign between the parts of something dictated: a number ("five dot two", "ten percent", "hash
// five"), an address ("info at example dot com", "www dot example dot org") or a path ("usr slash local
// slash bin", "http colon slash slash").
bool dictated(const std::vector<Word>& words, std::size_t i) {
    const std::string_view sign = words[i].lower;
    const bool hasBefore = i > 0 && !words[i].breakBefore;
    const bool hasAfter = i + 1 < words.size() && !words[i + 1].breakBefore;
    const std::string_view before = hasBefore ? std::string_view(words[i - 1].lower) : ""sv;
    const std::string_view after = hasAfter ? std::string_view(words[i + 1].lower) : ""sv;
    if (isNumber(before) && isNumber(after)) return true;
    if (sign == "percent" && isNumber(before)) return true;
    // "two and a half percent", "one and three quarters percent"
    if (sign == "percent" && i >= 3 && words[i - 3].lower == "and" &&
        (before == "half" || before == "quarter" || before == "quarters"))
        return true;
    if (sign == "hash" && isNumber(after)) return true;
    if (sign == "colon" && after == "slash") return true;
    if (!among(kAddressJoiners, sign)) return false;

    // The run of parts and joiners around the sign, one after the other: part joiner part joiner ...
    const auto joiner = [&](std::size_t k) { return among(kAddressJoiners, words[k].lower); };
    std::size_t first = i;
    while (first > 0 && !words[first].breakBefore && joiner(first - 1) != joiner(first)) --first;
    std::size_t last = i;
    while (last + 1 < words.size() && !words[last + 1].breakBefore && joiner(last + 1) != joiner(last))
        ++last;
    int slashes = 0;
    for (std::size_t k = first; k <= last; ++k) {
        const std::string_view part = words[k].lower;
        if (part == "slash") ++slashes;
        // A domain or a file ending follows a dot; a scheme or "www" leads the rest.
        if (k > first && words[k - 1].lower == "dot" && among(kAddressParts, part)) return true;
        if (k < last && (part == "www" || part == "http" || part == "https" || part == "ftp")) return true;
    }
    return slashes >= 2;
}

}  // namespace

std::optional<LexicalClass> RuleBasedLexicalTagger::lexicalClassAt(std::string_view text,
                                                                   std::size_t offset) const {
    if (offset >= text.size()) return std::nullopt;
    // The words near the one asked about decide its class; a text of any length is asked about word by
    // word, so reading all of it for each would cost the square of its length.
    constexpr std::size_t kContextBytes = 512;
    std::size_t from = offset > kContextBytes ? offset - kContextBytes : 0;
    while (from > 0 && from < offset && isWordByte(text[from - 1])) ++from;
    std::size_t to = std::min(text.size(), offset + kContextBytes);
    while (to < text.size() && to > offset + 1 && isWordByte(text[to - 1]) && isWordByte(text[to])) --to;
    const std::vector<Word> words = wordsOf(text.substr(from, to - from));
    const auto at =
        std::find_if(words.begin(), words.end(), [&](const Word& w) { return from + w.start == offset; });
    if (at == words.end()) return std::nullopt;
    const std::size_t i = static_cast<std::size_t>(at - words.begin());
    const std::string_view word = at->lower;
    const bool hasBefore = i > 0 && !at->breakBefore;
    const bool hasAfter = i + 1 < words.size() && !words[i + 1].breakBefore;
    const std::string_view before = hasBefore ? std::string_view(words[i - 1].lower) : ""sv;
    const std::string_view after = hasAfter ? std::string_view(words[i + 1].lower) : ""sv;

    if (among(kSignNames, word)) {
        // "the dot", "my slash": a determiner makes it a thing, whatever follows.
        if (hasBefore && isDeterminer(before)) return LexicalClass::noun;
        if (dictated(words, i)) return LexicalClass::other;
    } else if (auto closed = closedClass(word)) {
        return closed;
    }

    const WordClasses classes = classesOf(word);
    const auto choose = [&](WordClasses::Bit b) -> std::optional<LexicalClass> {
        if (classes.has(b)) return classOf(b);
        return std::nullopt;
    };
    // A word after a determiner or an adjective names a thing, or describes the one that follows.
    if (hasBefore && (isDeterminer(before) || mainlyAdjective(before))) {
        if (auto c = choose(WordClasses::noun)) return c;
        if (auto c = choose(WordClasses::adjective)) return c;
    }
    // After "to", a modal or a subject: a verb.
    if (hasBefore && among(kBeforeVerbs, before)) {
        if (auto c = choose(WordClasses::verb)) return c;
    }
    if (hasBefore && among(kAuxiliaries, before) && (word.ends_with("ing") || word.ends_with("ed"))) {
        if (auto c = choose(WordClasses::verb)) return c;
    }
    // After a noun, a verb's "-s" form says what the noun does: "the trial period ends".
    if (hasBefore && word.ends_with('s') && !closedClass(before) &&
        classesOf(before).main == WordClasses::noun) {
        if (auto c = choose(WordClasses::verb)) return c;
    }
    // Before a verb: its subject ("the trial period ends").
    if (hasAfter && canBe(after, WordClasses::verb)) {
        if (auto c = choose(WordClasses::noun)) return c;
    }
    return classOf(classes.main ? static_cast<WordClasses::Bit>(classes.main) : WordClasses::noun);
}

std::shared_ptr<const LexicalTagger> defaultLexicalTagger() {
    static const auto tagger = std::make_shared<const RuleBasedLexicalTagger>();
    return tagger;
}

}  // namespace vocalith
