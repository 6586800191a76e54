#include "TextNorm/fst/languages.hpp"

#include <unordered_set>

#include "TextNorm/fst/driver.hpp"
#include "TextNorm/fst/driver_with.hpp"
#include "TextNorm/lib/utf8.hpp"

namespace textnorm::fst {
namespace {

std::string run(const LazyGrammar& classify, const LazyGrammar& verbalize, const LazyGrammar* post,
                std::string_view text, std::string_view separator, driver::SentenceEnds sentenceEnds = nullptr) {
    const Grammar& c = classify.get();
    const Grammar& v = verbalize.get();
    const Grammar* p = post ? &post->get() : nullptr;
    return driver::normalize(c, v, p, text, separator, sentenceEnds);
}

}  // namespace

namespace de {
LazyGrammar CLASSIFY{"de_classify.fst"};
LazyGrammar VERBALIZE{"de_verbalize.fst"};
std::string normalize(std::string_view text) { return run(CLASSIFY, VERBALIZE, nullptr, text, " "); }
}  // namespace de

namespace en {
LazyGrammar CLASSIFY{"en_classify.fst"};
LazyGrammar VERBALIZE{"en_verbalize.fst"};
LazyGrammar POST{"en_postprocess.fst"};
std::string normalize(std::string_view text) { return run(CLASSIFY, VERBALIZE, &POST, text, " ", sentenceEnds); }

namespace {

// Abbreviations read together with their full stop that may end a sentence as well. Titles ("Dr.") and
// "e.g." come before what they name, so their stop never ends one.
constexpr std::string_view kClosingAbbreviations[] = {"a.m.", "p.m.", "A.M.", "P.M.", "Inc.", "Ltd.", "Corp."};

// Capitalised words that go on with the time before them ("5 p.m. Eastern", "9 a.m. Monday").
const std::unordered_set<std::string_view>& continuingWords() {
    static const std::unordered_set<std::string_view> words = {
        "EST",      "EDT",       "CST",      "CDT",     "MST",      "MDT",       "PST",     "PDT",    "AKST",
        "AKDT",     "HST",       "GMT",      "UTC",     "BST",      "CET",       "CEST",    "EET",    "EEST",
        "WET",      "IST",       "JST",      "KST",     "AEST",     "AEDT",      "ET",      "CT",     "MT",
        "PT",       "Eastern",   "Central",  "Mountain", "Pacific", "Atlantic",  "Alaska",  "Hawaii", "Greenwich",
        "Monday",   "Tuesday",   "Wednesday", "Thursday", "Friday", "Saturday",  "Sunday",  "Mon",    "Tue",
        "Tues",     "Wed",       "Thu",      "Thurs",   "Fri",      "Sat",       "Sun",     "January", "February",
        "March",    "April",     "May",      "June",    "July",     "August",    "September", "October", "November",
        "December", "Jan",       "Feb",      "Mar",     "Apr",      "Jun",       "Jul",     "Aug",    "Sep",
        "Sept",     "Oct",       "Nov",      "Dec"};
    return words;
}

using driver::detail::isSpaceByte;
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A capital letter at `p`: ASCII, or one of the Latin, Greek and Cyrillic capitals names and borrowed
// words start with ("Émile", "Łódź").
bool isCapitalAt(std::string_view text, std::size_t p) {
    bool wellFormed = false;
    const std::size_t end = text::scanUtf8Sequence(text, p, wellFormed);
    if (!wellFormed) return false;
    const char32_t c = text::decodeUtf8Sequence(text, p, end);
    if (c >= U'A' && c <= U'Z') return true;
    if (c >= 0xC0 && c <= 0xDE) return c != 0xD7;
    if (c >= 0x100 && c <= 0x137) return c % 2 == 0;
    if (c >= 0x139 && c <= 0x148) return c % 2 == 1;
    if (c >= 0x14A && c <= 0x177) return c % 2 == 0;
    if (c >= 0x178 && c <= 0x17E) return c == 0x178 || c % 2 == 1;
    if (c >= 0x391 && c <= 0x3AB) return c != 0x3A2;
    return c >= 0x400 && c <= 0x42F;
}

// Whether the word at `p` starts a sentence: a capital, after an opening quote or bracket if any, that
// is not one of the words that go on with the time.
bool startsSentence(std::string_view text, std::size_t p) {
    for (const std::string_view open : {"\"", "'", "(", "\u201C", "\u2018"}) {
        if (text.substr(p).starts_with(open)) {
            p += open.size();
            break;
        }
    }
    if (p >= text.size() || !isCapitalAt(text, p)) return false;
    std::size_t end = p;
    while (end < text.size() && !isSpaceByte(text[end])) ++end;
    std::string_view word = text.substr(p, end - p);
    while (!word.empty() && std::string_view(",.;:!?)\"'").find(word.back()) != std::string_view::npos) {
        word.remove_suffix(1);
    }
    return !continuingWords().contains(word);
}

}  // namespace

std::vector<std::size_t> sentenceEnds(std::string_view text) {
    std::vector<std::size_t> ends;
    for (std::size_t stop = text.find('.'); stop != std::string_view::npos; stop = text.find('.', stop + 1)) {
        // The sentence ends past the brackets and quotes that close it ("(at 5 p.m.) Then").
        const std::size_t after = driver::detail::pastClosers(text, stop + 1);
        if (after >= text.size() || !isSpaceByte(text[after])) continue;
        for (const std::string_view abbreviation : kClosingAbbreviations) {
            if (stop + 1 < abbreviation.size() ||
                text.substr(stop + 1 - abbreviation.size(), abbreviation.size()) != abbreviation) {
                continue;
            }
            const std::size_t begin = stop + 1 - abbreviation.size();
            // A whole word; a time's marker may be glued to its digits ("5p.m.").
            const bool timeMarker = abbreviation[1] == '.';
            if (begin > 0 && !isSpaceByte(text[begin - 1]) && !(timeMarker && isDigit(text[begin - 1]))) continue;
            std::size_t next = after;
            while (next < text.size() && isSpaceByte(text[next])) ++next;
            if (startsSentence(text, next)) ends.push_back(after);
            break;
        }
    }
    return ends;
}

}  // namespace en

namespace es {
LazyGrammar CLASSIFY{"es_classify.fst"};
LazyGrammar VERBALIZE{"es_verbalize.fst"};
std::string normalize(std::string_view text) { return run(CLASSIFY, VERBALIZE, nullptr, text, " "); }
}  // namespace es

namespace fr {
LazyGrammar CLASSIFY{"fr_classify.fst"};
LazyGrammar VERBALIZE{"fr_verbalize.fst"};
std::string normalize(std::string_view text) { return run(CLASSIFY, VERBALIZE, nullptr, text, " "); }
}  // namespace fr

namespace hi {
LazyGrammar CLASSIFY{"hi_classify.fst"};
LazyGrammar VERBALIZE{"hi_verbalize.fst"};
LazyGrammar POST{"hi_postprocess.fst"};
std::string normalize(std::string_view text) { return run(CLASSIFY, VERBALIZE, &POST, text, " "); }
}  // namespace hi

namespace ja {
LazyGrammar CLASSIFY{"ja_classify.fst"};
LazyGrammar VERBALIZE{"ja_verbalize.fst"};
std::string normalize(std::string_view text) { return run(CLASSIFY, VERBALIZE, nullptr, text, ""); }
}  // namespace ja

namespace zh {
LazyGrammar CLASSIFY{"zh_classify.fst"};
LazyGrammar VERBALIZE{"zh_verbalize.fst"};
std::string normalize(std::string_view text) { return run(CLASSIFY, VERBALIZE, nullptr, text, ""); }
}  // namespace zh

}  // namespace textnorm::fst
