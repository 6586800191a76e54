#include "Vocalith/TTS/SSML/SSMLTagParser.hpp"

#include <algorithm>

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

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
    std::vector<SSMLParsedTag> tags;
    for (std::string_view element : {"phoneme", "sub", "say-as"}) {
        for (const TtsRegex::Match& match : pattern(element).matches(text)) {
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
