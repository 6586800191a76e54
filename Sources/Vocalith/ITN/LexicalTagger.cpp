#include "Vocalith/ITN/LexicalTagger.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace vocalith {
namespace {

constexpr std::array<std::string_view, 17> kNounBefore = {"the", "a", "an", "this", "that", "these", "those", "my", "your",
                                                          "his", "her", "its", "our", "their", "each", "every", "no"};
constexpr std::array<std::string_view, 10> kVerbBefore = {"to", "will", "would", "can", "could", "shall",
                                                          "should", "must", "might", "may"};

bool isWordByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::optional<LexicalClass> RuleBasedLexicalTagger::lexicalClassAt(std::string_view text, std::size_t offset) const {
    if (offset > text.size()) return std::nullopt;
    // The word before: skip what separates it, then take its letters.
    std::size_t end = offset;
    while (end > 0 && !isWordByte(text[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && isWordByte(text[start - 1])) --start;
    if (start == end) return std::nullopt;
    std::string previous(text.substr(start, end - start));
    std::transform(previous.begin(), previous.end(), previous.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (std::find(kNounBefore.begin(), kNounBefore.end(), previous) != kNounBefore.end()) return LexicalClass::noun;
    if (std::find(kVerbBefore.begin(), kVerbBefore.end(), previous) != kVerbBefore.end()) return LexicalClass::verb;
    return std::nullopt;
}

std::shared_ptr<const LexicalTagger> defaultLexicalTagger() {
    static const auto tagger = std::make_shared<const RuleBasedLexicalTagger>();
    return tagger;
}

}  // namespace vocalith
