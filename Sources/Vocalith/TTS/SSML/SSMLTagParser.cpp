#include "Vocalith/TTS/SSML/SSMLTagParser.hpp"

#include <algorithm>

#include <unicode/utf8.h>

#include "Vocalith/TTS/Shared/TtsRegex.hpp"

namespace vocalith {

namespace {

const TtsRegex& pattern(std::string_view source) {
    // Each call site passes a literal; a small fixed set, built once.
    static const TtsRegex phoneme(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)", {.caseInsensitive = true});
    static const TtsRegex sub(R"(<sub\s+([^>]+)>([^<]*)</sub>)", {.caseInsensitive = true});
    static const TtsRegex sayAs(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)", {.caseInsensitive = true});
    static const TtsRegex ph(R"(\bph\s*=\s*["']([^"']*)["'])", {.caseInsensitive = true});
    static const TtsRegex alphabet(R"(\balphabet\s*=\s*["']([^"']*)["'])", {.caseInsensitive = true});
    static const TtsRegex alias(R"(\balias\s*=\s*["']([^"']*)["'])", {.caseInsensitive = true});
    static const TtsRegex interpretAs(R"(\binterpret-as\s*=\s*["']([^"']*)["'])", {.caseInsensitive = true});
    static const TtsRegex format(R"(\bformat\s*=\s*["']([^"']*)["'])", {.caseInsensitive = true});
    // The element patterns split at the first ">" and the next "<": an opening and a closing, anchored.
    static const TtsRegex phonemeOpen(R"(<phoneme(\s+))", {.caseInsensitive = true});
    static const TtsRegex subOpen(R"(<sub(\s+))", {.caseInsensitive = true});
    static const TtsRegex sayAsOpen(R"(<say-as(\s+))", {.caseInsensitive = true});
    static const TtsRegex phonemeClose("</phoneme>", {.caseInsensitive = true});
    static const TtsRegex subClose("</sub>", {.caseInsensitive = true});
    static const TtsRegex sayAsClose("</say-as>", {.caseInsensitive = true});
    if (source == "phoneme<") return phonemeOpen;
    if (source == "sub<") return subOpen;
    if (source == "say-as<") return sayAsOpen;
    if (source == "phoneme>") return phonemeClose;
    if (source == "sub>") return subClose;
    if (source == "say-as>") return sayAsClose;
    if (source == "phoneme") return phoneme;
    if (source == "sub") return sub;
    if (source == "say-as") return sayAs;
    if (source == "ph") return ph;
    if (source == "alphabet") return alphabet;
    if (source == "alias") return alias;
    if (source == "interpret-as") return interpretAs;
    return format;
}

std::optional<std::string> attribute(std::string_view attributes, std::string_view name) {
    const auto match = pattern(name).firstMatch(attributes);
    if (!match) return std::nullopt;
    return match->group(attributes, 1);
}

std::optional<SSMLParsedTag::TagType> build(std::string_view element, std::string_view attributes, std::string content) {
    if (element == "phoneme") {
        auto ph = attribute(attributes, "ph");
        if (!ph) return std::nullopt;
        return SSMLParsedTag::Phoneme{attribute(attributes, "alphabet").value_or("ipa"), *ph, std::move(content)};
    }
    if (element == "sub") {
        auto alias = attribute(attributes, "alias");
        if (!alias) return std::nullopt;
        return SSMLParsedTag::Sub{*alias, std::move(content)};
    }
    auto interpretAs = attribute(attributes, "interpret-as");
    if (!interpretAs) return std::nullopt;
    return SSMLParsedTag::SayAs{*interpretAs, attribute(attributes, "format"), std::move(content)};
}

// The matches of `<element\s+([^>]+)>([^<]*)</element>`, left to right without overlap, found without
// the regular expression's search: that tries every "<" afresh and runs [^>]+ to the next ">", so text
// with many unclosed openings took time quadratic in its length. Here each candidate "<" costs an anchored
// opening, one step to the next ">" and "<" (both found once for a stretch of candidates) and an anchored
// closing; the attribute and content groups are exactly those the pattern gives.
std::vector<TtsRegex::Match> elementMatches(std::string_view element, std::string_view text) {
    std::vector<TtsRegex::Match> out;
    TtsRegex::Anchored opening(pattern(std::string(element) + "<"), text);
    TtsRegex::Anchored closing(pattern(std::string(element) + ">"), text);
    size_t nextGreater = 0, nextLess = 0;  // cached: the first ">" (or "<") at or after the last query
    bool greaterKnown = false, lessKnown = false;
    const auto findFrom = [&](char c, size_t from, size_t& cached, bool& known) {
        if (!known || (cached != std::string_view::npos && cached < from)) {
            cached = text.find(c, from);
            known = true;
        }
        return cached;
    };
    for (size_t p = text.find('<'); p != std::string_view::npos; p = text.find('<', p + 1)) {
        const auto open = opening.at(p);
        if (!open || !open->groups[1]) continue;
        // \s+ took the blanks greedily; [^>]+ needs at least one character before the ">".
        const auto [blanksStart, blanksEnd] = *open->groups[1];
        const size_t greater = findFrom('>', blanksEnd, nextGreater, greaterKnown);
        if (greater == std::string_view::npos) break;  // no later opening can close either
        size_t attributesStart = blanksEnd;
        if (greater == blanksEnd) {
            // Only blanks before ">": the pattern gives their last scalar to the attributes, if there are two.
            int32_t back = static_cast<int32_t>(blanksEnd);
            U8_BACK_1(reinterpret_cast<const uint8_t*>(text.data()), 0, back);
            if (static_cast<size_t>(back) <= blanksStart) continue;
            attributesStart = static_cast<size_t>(back);
        }
        const size_t less = findFrom('<', greater + 1, nextLess, lessKnown);
        if (less == std::string_view::npos) break;
        const auto close = closing.at(less);
        if (!close) continue;
        TtsRegex::Match match;
        match.groups = {std::pair{p, close->end()}, std::pair{attributesStart, greater}, std::pair{greater + 1, less}};
        out.push_back(std::move(match));
        p = close->end() - 1;
    }
    return out;
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
    std::vector<SSMLParsedTag> tags;
    for (std::string_view element : {"phoneme", "sub", "say-as"}) {
        for (const TtsRegex::Match& match : elementMatches(element, text)) {
            const std::string attributes = match.group(text, 1);
            if (auto type = build(element, attributes, match.group(text, 2)))
                tags.push_back({std::move(*type), match.start(), match.end()});
        }
    }
    std::stable_sort(tags.begin(), tags.end(),
                     [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.rangeStart > b.rangeStart; });
    return tags;
}

}  // namespace vocalith
