#include "TextNorm/itn/en/electronic.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/decimal.hpp"
#include "TextNorm/itn/en/telephone.hpp"
#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::electronic {
namespace {

using Words = std::vector<std::string_view>;

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> SEPARATORS = {{
    {"dot", "."},
    {"dash", "-"},
    {"hyphen", "-"},
    {"slash", "/"},
    {"colon", ":"},
}};
constexpr std::array<std::pair<std::string_view, char>, 11> DIGITS = {{
    {"oh", '0'},
    {"zero", '0'},
    {"one", '1'},
    {"two", '2'},
    {"three", '3'},
    {"four", '4'},
    {"five", '5'},
    {"six", '6'},
    {"seven", '7'},
    {"eight", '8'},
    {"nine", '9'},
}};
constexpr std::array<std::string_view, 39> STOP_WORDS = {
    "or",   "an",   "is",   "in",   "on",    "at",    "to",    "of",    "by",    "as",
    "it",   "be",   "do",   "and",  "the",   "for",   "but",   "not",   "are",   "was",
    "has",  "had",  "did",  "may",  "can",   "with",  "from",  "this",  "that",  "were",
    "been", "have", "does", "will", "would", "could", "might", "shall", "should"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> PREFIXES = {{
    {"h t t p s colon slash slash ", "https://"},
    {"h t t p colon slash slash ", "http://"},
    {"https colon slash slash ", "https://"},
    {"http colon slash slash ", "http://"},
    {"w w w dot ", "www."},
    {"w w w. ", "www."},
    {"w w w . ", "www."},
}};
// The last label of a plausible e-mail domain.
constexpr std::array<std::string_view, 48> TOP_LEVEL_DOMAINS = {
    "com",  "org", "net", "edu", "gov", "mil", "int", "io", "co", "ai", "app", "dev",
    "info", "biz", "me",  "tv",  "us",  "uk",  "ca",  "au", "de", "fr", "es",  "it",
    "nl",   "se",  "no",  "fi",  "dk",  "ch",  "be",  "pl", "ru", "jp", "cn",  "in",
    "br",   "mx",  "za",  "nz",  "ie",  "kr",  "sg",  "hk", "tw", "eu", "xyz", "email"};

// Words said before "at" that are no mailbox: "email me at", "find us at", "look at".
constexpr std::array<std::string_view, 22> NOT_A_MAILBOX = {
    "me",   "us",   "you",   "him",    "her",  "them",     "we",     "i",       "they", "she", "he",
    "look", "here", "there", "online", "home", "everyone", "anyone", "someone", "out",  "up",  "back"};

std::optional<std::string_view> separator(std::string_view lowerWord) {
    for (const auto& [word, symbol] : SEPARATORS) {
        if (lowerWord == word) return symbol;
    }
    return std::nullopt;
}

std::optional<char> digit(std::string_view lowerWord) {
    for (const auto& [word, d] : DIGITS) {
        if (lowerWord == word) return d;
    }
    return std::nullopt;
}

bool lettersOnly(std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), isAsciiLetter);
}

// The domain reading; `read` is the number of words read before a stop word or an odd word ended it.
std::string domainPart(std::string_view text, std::size_t& read) {
    const Words ws = words(text);
    std::string out;
    read = ws.size();
    const auto rest = [&](std::size_t from) {
        read = from;
        if (!out.empty()) out += ' ';
        out += join(ws, from);
    };
    for (std::size_t i = 0; i < ws.size(); ++i) {
        const std::string_view w = ws[i];
        const std::string l = lower(w);
        if (w.size() >= 2 && contains(STOP_WORDS, l)) {
            rest(i);
            return out;
        }
        if (const auto s = separator(l)) {
            out += *s;
        } else if (w.size() == 1 && (isAsciiLetter(w[0]) || isAsciiDigit(w[0]))) {
            const std::string next = i + 1 < ws.size() ? lower(ws[i + 1]) : std::string();
            // A letter and a digit word are two parts: "w three dot org" is w3.org.
            if (isAsciiLetter(w[0]) && next.size() >= 2 && lettersOnly(next) && !separator(next) &&
                !digit(next) && !contains(STOP_WORDS, next)) {
                out += l;
                out += ws[i + 1];
                ++i;
            } else {
                out += w;
            }
        } else if (const auto d = digit(l)) {
            out += *d;
        } else if (lettersOnly(w)) {
            out += w;
        } else {
            rest(i);
            return out;
        }
    }
    return out;
}

std::string localPart(std::string_view text) {
    const Words ws = words(text);
    std::string out;
    bool afterDot = false;
    for (std::size_t i = 0; i < ws.size(); ++i) {
        const std::string_view w = ws[i];
        const std::string l = lower(w);
        if (l == "o" || digit(l)) {
            if (afterDot) out += ' ';
            out += l == "o" ? '0' : *digit(l);
            afterDot = false;
        } else if (l == "dot") {
            if (i == 0) {
                out += w;
                out += ' ';
            } else {
                out += '.';
            }
            afterDot = false;
        } else if (l == "dash" || l == "hyphen" || l == "underscore") {
            out += l == "underscore" ? '_' : '-';
            afterDot = false;
        } else if (w.size() == 1) {
            if (afterDot) out += ' ';
            out += w;
            afterDot = false;
        } else {
            if (afterDot) out += ' ';
            out += w;
            afterDot = w.find('.') != std::string_view::npos;
        }
    }
    return out;
}

bool joins(const std::string& w) {
    return separator(w) || w == "underscore";
}

// A whole word (not a separator, not a digit) followed by anything but a separator or a digit is
// speech, not an address: "email me", "visit example dot com", "com please". Letters spelled one by
// one ("w w w", "e mail") are fine.
bool wordsRunTogether(const Words& ws, std::size_t count) {
    for (std::size_t i = 0; i + 1 < count && i + 1 < ws.size(); ++i) {
        const std::string a = lower(ws[i]);
        const std::string b = lower(ws[i + 1]);
        if (a.size() > 1 && !joins(a) && !digit(a) && !joins(b) && !digit(b)) return true;
    }
    return false;
}

bool numberWord(const std::string& w) {
    return digit(w) || cardinal::onesValue(w) || cardinal::tensValue(w) || cardinal::scaleValue(w);
}

// A word said next to a number ("chapter four dot two yesterday", "sixty six dot com") belongs to the
// sentence: a domain reading would glue the two ("chapter4.2yesterday").
bool wordsMeetNumbers(const Words& ws) {
    for (std::size_t i = 0; i + 1 < ws.size(); ++i) {
        const std::string a = lower(ws[i]);
        const std::string b = lower(ws[i + 1]);
        const auto word = [](const std::string& w) { return w.size() > 1 && !joins(w) && !digit(w); };
        if ((word(a) && numberWord(b)) || (numberWord(a) && word(b))) return true;
    }
    return false;
}

// The words from a host's top-level label on ("com two times" of "example dot com two times"), or all
// of them where no known top-level label ends a host: within a host that ends in one, a name and a number
// are one label ("site one dot com" is site1.com).
Words afterHostElectronic(const Words& ws) {
    for (std::size_t i = ws.size(); i-- > 1;) {
        if (lower(ws[i - 1]) == "dot" && contains(TOP_LEVEL_DOMAINS, lower(ws[i])))
            return Words(ws.begin() + static_cast<std::ptrdiff_t>(i), ws.end());
    }
    return ws;
}

// Numbers and "dot" only: a section, a version or an address of numbers ("four dot two", "one ninety
// two dot one sixty eight dot zero dot one").
bool dottedNumbers(const Words& lowered) {
    bool dots = false;
    for (const auto w : lowered) {
        if (w == "dot") {
            dots = true;
        } else if (w == "a" || w == "and" || !cardinal::isNumberWord(w)) {
            return false;
        }
    }
    return dots;
}

// An address someone would say: a local part of one unit, and a domain read to its end that closes
// with a known top-level label.
bool plausibleAddress(std::string_view localText, std::string_view domainText, const std::string& local,
                      const std::string& domain, std::size_t domainRead) {
    const Words localWords = words(localText);
    const Words domainWords = words(domainText);
    if (domainRead != domainWords.size() || local.empty() || local.find(' ') != std::string::npos)
        return false;
    if (wordsRunTogether(localWords, localWords.size()) ||
        wordsRunTogether(domainWords, domainWords.size())) {
        return false;
    }
    // "write to us at example dot com": the words before "at" are the speaker's, not a mailbox.
    const std::string lastLocal = lower(localWords.back());
    if (contains(STOP_WORDS, lastLocal) || contains(NOT_A_MAILBOX, lastLocal)) return false;
    const std::size_t dot = domain.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return contains(TOP_LEVEL_DOMAINS, lower(std::string_view(domain).substr(dot + 1)));
}

std::optional<std::string> parseElectronic(std::string_view text, bool wholeSpan) {
    // Every form says "dot" or starts with a prefix that says "slash" or "w w w".
    if (!containsIgnoringCase(text, "dot") && !containsIgnoringCase(text, "slash") &&
        !containsIgnoringCase(text, "w w w")) {
        return std::nullopt;
    }
    const std::string_view written = trim(text);
    const std::string lowered = lower(written);
    const std::string_view l = lowered;
    // Byte positions carry over from the lower case to the written text only when their lengths agree.
    if (l.size() != written.size()) return std::nullopt;

    if (const std::size_t at = l.find(" at "); at != std::string_view::npos) {
        if (l.substr(at + 4).find(" dot ") != std::string_view::npos) {
            const std::string_view localText = written.substr(0, at);
            const std::string_view domainText = written.substr(at + 4);
            std::size_t read = 0;
            const std::string local = localPart(localText);
            const std::string domain = domainPart(domainText, read);
            if (!plausibleAddress(localText, domainText, local, domain, read)) return std::nullopt;
            return local + "@" + domain;
        }
    }
    // Within a sentence the reading must take the whole span and must not run words together: the
    // words after a stop word belong to the sentence and are offered to the other classes.
    // In a whole expression too, a word said next to a number is no part of a host ("press five dot two
    // now" is not press5.2now).
    const auto acceptable = [&](std::string_view domainText, std::size_t read) {
        const Words ws = words(domainText);
        if (!wholeSpan) {
            const Words readWords(ws.begin(),
                                  ws.begin() + static_cast<std::ptrdiff_t>(std::min(read, ws.size())));
            return !wordsMeetNumbers(afterHostElectronic(readWords));
        }
        return read == ws.size() && !wordsRunTogether(ws, read) && !wordsMeetNumbers(afterHostElectronic(ws));
    };
    if (wholeSpan && dottedNumbers(words(l))) {
        // "two dot five million" is a quantity said with "dot" for "point": 2.5 million.
        const std::size_t dot = l.find(" dot ");
        const std::size_t lastSpace = l.find_last_of(' ');
        const auto scale = cardinal::scaleValue(std::string_view(l).substr(lastSpace + 1));
        if (scale && *scale >= 1000 && dot != std::string_view::npos &&
            l.find(" dot ", dot + 1) == std::string_view::npos)
            return decimal::parse(std::string(l.substr(0, dot)) + " point " + std::string(l.substr(dot + 5)));
        return telephone::parse_dotted(l);
    }
    for (const auto& [spoken, prefix] : PREFIXES) {
        if (!l.starts_with(spoken)) continue;
        const std::string_view domainText = written.substr(spoken.size());
        std::size_t read = 0;
        const std::string domain = domainPart(domainText, read);
        if (!acceptable(domainText, read)) return std::nullopt;
        return std::string(prefix) + domain;
    }
    if (l.find(" dot ") != std::string_view::npos) {
        std::size_t read = 0;
        const std::string domain = domainPart(written, read);
        if (domain.find('.') != std::string::npos && acceptable(written, read)) return domain;
    }
    return std::nullopt;
}

}  // namespace

std::string parse_domain_part_with_case(std::string_view text) {
    std::size_t read = 0;
    return domainPart(text, read);
}

std::optional<std::string> parse(std::string_view text) {
    return parseElectronic(text, false);
}

std::optional<std::string> parse_span(std::string_view text) {
    return parseElectronic(text, true);
}

}  // namespace textnorm::itn::en::electronic
