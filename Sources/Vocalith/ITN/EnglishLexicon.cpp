#include "Vocalith/ITN/EnglishLexicon.hpp"

#include <array>
#include <string>

namespace vocalith {
namespace {

bool isWordChar(char c) { return (c >= 'a' && c <= 'z') || c == '-' || c == '\''; }

// The start of the line that holds byte `at`.
std::size_t lineStart(std::string_view entries, std::size_t at) {
    while (at > 0 && entries[at - 1] != '\n') --at;
    return at;
}

// The suffix rules of WordNet's own lemmatiser, by class: an inflected ending and what replaces it.
struct Detachment {
    std::string_view ending;
    std::string_view base;
    WordClasses::Bit bit;
};
constexpr std::array<Detachment, 18> kDetachments = {{
    {"s", "", WordClasses::noun},         {"ses", "s", WordClasses::noun},      {"xes", "x", WordClasses::noun},
    {"zes", "z", WordClasses::noun},      {"ches", "ch", WordClasses::noun},    {"shes", "sh", WordClasses::noun},
    {"ies", "y", WordClasses::noun},      {"s", "", WordClasses::verb},         {"ies", "y", WordClasses::verb},
    {"es", "e", WordClasses::verb},       {"es", "", WordClasses::verb},        {"ed", "e", WordClasses::verb},
    {"ed", "", WordClasses::verb},        {"ing", "e", WordClasses::verb},      {"ing", "", WordClasses::verb},
    {"er", "", WordClasses::adjective},   {"est", "", WordClasses::adjective},  {"er", "e", WordClasses::adjective},
}};

}  // namespace

std::optional<WordClasses> EnglishLexicon::exact(std::string_view word) {
    const std::string_view entries = lexicon_data::kEntries;
    std::size_t low = 0;
    std::size_t high = entries.size();
    // Binary search over bytes: each probe moves to the start of its line.
    while (low < high) {
        const std::size_t start = lineStart(entries, low + (high - low) / 2);
        std::size_t end = start;
        while (end < entries.size() && isWordChar(entries[end])) ++end;
        if (end + 2 > entries.size()) return std::nullopt;
        const std::string_view candidate = entries.substr(start, end - start);
        const std::size_t next = entries.find('\n', end);
        if (candidate == word) {
            WordClasses classes;
            classes.bits = static_cast<uint8_t>(entries[end] - 'A');
            classes.main = static_cast<uint8_t>(1u << (entries[end + 1] - '0'));
            return classes;
        }
        if (candidate < word) {
            low = next == std::string_view::npos ? entries.size() : next + 1;
        } else {
            high = start;
        }
    }
    return std::nullopt;
}

std::optional<WordClasses> EnglishLexicon::lookup(std::string_view word) {
    if (word.empty() || word.size() > 40) return std::nullopt;
    if (auto found = exact(word)) return found;
    // An inflected form: the classes its base form has in the class the ending makes.
    WordClasses classes;
    std::string base;
    for (const Detachment& d : kDetachments) {
        if (word.size() <= d.ending.size() + 1 || !word.ends_with(d.ending)) continue;
        base.assign(word.substr(0, word.size() - d.ending.size()));
        base += d.base;
        auto found = exact(base);
        // A doubled consonant before "-ed", "-ing", "-er", "-est": "stopped", "running", "bigger".
        if (!found && d.base.empty() && base.size() >= 3 && base.back() == base[base.size() - 2] &&
            d.ending != "s" && d.ending != "es") {
            base.pop_back();
            found = exact(base);
        }
        if (found && found->has(d.bit)) {
            classes.bits |= d.bit;
            if (classes.main == 0 || found->main == d.bit) classes.main = d.bit;
        }
    }
    if (classes.bits == 0) return std::nullopt;
    return classes;
}

}  // namespace vocalith
