/*
 * Loads a vocabulary JSON object from disk, keeps its members as read, and builds an id-to-piece
 * map from the keys that parse as decimal ids. Decoding joins the pieces of known ids, turns
 * word-boundary marks into spaces and trims space separators, counted in UTF-8 bytes, from both
 * ends.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Shared/TokenVocabulary.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

namespace vocalith {

namespace {

// The space-separator characters and the tab, trimmed from the ends of decoded text.
constexpr std::string_view spaceSeparators[] = {" ",      "\t",     "\u00A0", "\u1680", "\u2000", "\u2001",
                                                "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
                                                "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};

// Returns the byte length of the first separator found at the front, so one call strips one whole
// character however many bytes it takes.
std::size_t leadingSpaceLength(std::string_view text) {
    for (const std::string_view space : spaceSeparators) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

std::size_t trailingSpaceLength(std::string_view text) {
    for (const std::string_view space : spaceSeparators) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    std::ifstream file(vocabPath, std::ios::binary);
    if (!file) {
        // errno can be zero when opening fails, so ENOENT is reported then.
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                                "cannot read " + vocabPath.string());
    }
    std::ostringstream text;
    text << file.rdbuf();
    // Only a stream failure while copying counts here; an empty file reads fine and then fails to
    // parse.
    if (file.bad())
        throw std::system_error(EIO, std::generic_category(), "cannot read " + vocabPath.string());

    const nlohmann::json document = nlohmann::json::parse(text.str());
    if (!document.is_object()) {
        throw ASRError::processingFailed("Vocabulary " + vocabPath.filename().string() +
                                         " is not a JSON object");
    }
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string()) {
            throw ASRError::processingFailed("Vocabulary " + vocabPath.filename().string() +
                                             " has a non-string piece for key " + key);
        }
        vocab_.emplace(key, value.get<std::string>());
    }
    // Only keys that decimalTokenId accepts reach the id map; the others stay readable through
    // vocab().
    for (const auto& [key, piece] : vocab_) {
        if (const auto id = decimalTokenId(key)) idToToken_[*id] = piece;
    }
}

std::string Tokenizer::decode(const std::vector<int64_t>& ids) const {
    std::string joined;
    for (const int64_t id : ids) {
        const auto entry = idToToken_.find(id);
        if (entry != idToToken_.end()) joined += entry->second;
    }
    // A leading word-boundary mark becomes a space that the trim then drops, so the text never
    // starts with a space.
    return trimmingSpaceSeparators(ASRConstants::replacingWordBoundaries(joined));
}

std::string Tokenizer::trimmingSpaceSeparators(std::string_view text) {
    while (const std::size_t length = leadingSpaceLength(text)) text.remove_prefix(length);
    while (const std::size_t length = trailingSpaceLength(text)) text.remove_suffix(length);
    return std::string(text);
}

std::optional<std::string> Tokenizer::piece(int64_t id) const {
    const auto entry = idToToken_.find(id);
    if (entry == idToToken_.end()) return std::nullopt;
    return entry->second;
}

}  // namespace vocalith
