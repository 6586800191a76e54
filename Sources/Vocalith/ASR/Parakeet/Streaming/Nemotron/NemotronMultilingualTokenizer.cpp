/*
 * Wraps the plain tokenizer so that language-tag ids are kept out of the text and the first of
 * them reports the language. decode scans for the language, then builds text with appendText and
 * finishes it with finishedText, the same two steps an incremental caller uses. langTagTokenId
 * searches the tags in sorted order by exact piece text.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include <algorithm>

#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/Graphemes.hpp"

namespace vocalith {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::unordered_set<int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)),
      orderedTagIds_(langTagTokenIds_.begin(), langTagTokenIds_.end()) {
    std::sort(orderedTagIds_.begin(), orderedTagIds_.end());
}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(const std::vector<int64_t>& ids) const {
    std::optional<std::string> language;
    for (const int64_t id : ids) {
        // A tag id with no piece is passed over, so a later tag may still set the language.
        if (!language && langTagTokenIds_.contains(id)) {
            if (const auto piece = base_.rawToken(id)) language = stripAngleBrackets(*piece);
        }
    }
    std::string built;
    appendText(built, ids);
    return {finishedText(built), std::move(language)};
}

void NemotronMultilingualTokenizer::appendText(std::string& built, std::span<const int64_t> ids) const {
    for (const int64_t id : ids) {
        if (langTagTokenIds_.contains(id)) continue;
        const auto piece = base_.rawToken(id);
        if (!piece) continue;
        // A lone boundary piece leaves two spaces behind; keep one. Runs of spaces are collapsed before
        // the ends are trimmed, which gives the same text as trimming first, since a trimmed end never
        // borders on text.
        for (const char c : ASRConstants::replacingWordBoundaries(*piece)) {
            // Because built persists across calls, a space ending earlier text also absorbs a
            // leading space of the next piece.
            if (c == ' ' && !built.empty() && built.back() == ' ') continue;
            built.push_back(c);
        }
    }
}

std::string NemotronMultilingualTokenizer::finishedText(std::string_view built) {
    return Tokenizer::trimmingSpaceSeparators(built);
}

std::optional<int64_t> NemotronMultilingualTokenizer::langTagTokenId(std::string_view language) const {
    const std::string target = "<" + std::string(language) + ">";
    // The search is linear in the number of tags; with ascending order, if two ids share a piece
    // the lowest id wins.
    for (const int64_t id : orderedTagIds_) {
        if (base_.rawToken(id) == target) return id;
    }
    return std::nullopt;
}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(std::string_view text) {
    const auto bounds = graphemeBoundaries(text);
    // Boundaries include both ends, so n characters give n+1 bounds. Comparing whole first and
    // last graphemes means a bracket carrying a combining mark is not stripped.
    if (bounds.size() < 3) return std::string(text);  // fewer than two characters
    const std::string_view first = text.substr(0, bounds[1]);
    const std::string_view last = text.substr(bounds[bounds.size() - 2]);
    if (first != "<" || last != ">") return std::string(text);
    return std::string(text.substr(1, text.size() - 2));
}

}  // namespace vocalith
