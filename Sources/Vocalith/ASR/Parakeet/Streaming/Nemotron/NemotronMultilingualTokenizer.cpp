#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include <algorithm>

#include "Vocalith/Shared/Graphemes.hpp"

namespace vocalith {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::unordered_set<int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)),
      orderedTagIds_(langTagTokenIds_.begin(), langTagTokenIds_.end()) {
    std::sort(orderedTagIds_.begin(), orderedTagIds_.end());
}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(const std::vector<int64_t>& ids) const {
    std::vector<int64_t> textIds;
    textIds.reserve(ids.size());
    std::optional<std::string> language;
    for (const int64_t id : ids) {
        if (!langTagTokenIds_.contains(id)) {
            textIds.push_back(id);
            continue;
        }
        if (!language) {
            if (const auto piece = base_.rawToken(id)) language = stripAngleBrackets(*piece);
        }
    }
    const std::string decoded = base_.decode(textIds);
    // A lone boundary piece leaves two spaces behind; keep one.
    std::string text;
    text.reserve(decoded.size());
    for (const char c : decoded) {
        if (c == ' ' && !text.empty() && text.back() == ' ') continue;
        text.push_back(c);
    }
    return {std::move(text), std::move(language)};
}

std::optional<int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view language) const {
    const std::string target = "<" + std::string(language) + ">";
    for (const int64_t id : orderedTagIds_) {
        if (base_.rawToken(id) == target) return id;
    }
    return std::nullopt;
}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(std::string_view text) {
    const auto bounds = graphemeBoundaries(text);
    if (bounds.size() < 3) return std::string(text);  // fewer than two characters
    const std::string_view first = text.substr(0, bounds[1]);
    const std::string_view last = text.substr(bounds[bounds.size() - 2]);
    if (first != "<" || last != ">") return std::string(text);
    return std::string(text.substr(1, text.size() - 2));
}

}  // namespace vocalith
