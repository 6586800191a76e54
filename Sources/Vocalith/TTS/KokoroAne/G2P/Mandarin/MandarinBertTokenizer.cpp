/*
 * Loads a BERT vocabulary file, with one token per line and its zero-based line index as its id,
 * into a map. The constructor resolves the four special-token ids once, so loading fails early if
 * any is missing. encode turns a sequence of characters into fixed-length input ids, attention
 * mask and token types, padded to maxLength. Each kept character is recorded at position i + 1,
 * after [CLS].
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"

#include <algorithm>
#include <limits>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinFile.hpp"

namespace vocalith {

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(const std::string& token) {
    return {Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'"};
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(const std::filesystem::path& file) {
    return {Kind::emptyVocab, "BERT vocab at " + file.string() + " is empty"};
}

// Resolves [CLS], [SEP], [PAD] and [UNK] in that order and throws missingSpecialToken for the
// first one absent.
MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, int32_t> tokens) : vocab(std::move(tokens)) {
    const auto id = [&](const std::string& token) {
        const auto found = vocab.find(token);
        if (found == vocab.end()) throw LoadError::missingSpecialToken(token);
        return found->second;
    };
    clsId = id("[CLS]");
    sepId = id("[SEP]");
    padId = id("[PAD]");
    unkId = id("[UNK]");
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabURL) {
    const std::string text = MandarinFile::utf8Contents(vocabURL);
    if (text.empty()) throw LoadError::emptyVocab(vocabURL);

    std::unordered_map<std::string, int32_t> tokens;
    int64_t id = 0;
    // The condition start <= size also reads a last line that has no newline. id advances on every
    // line, blank ones included, so a blank line still uses up an id, stored under the empty
    // string.
    for (size_t start = 0; start <= text.size(); ++id) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = std::string_view(text).substr(start, end - start);
        const bool last = end == text.size();
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A trailing newline leaves one empty last piece, which is dropped. For "a\nb\n", "a" gets
        // 0 and "b" gets 1, then start reaches size and the loop ends.
        if (last && line.empty()) break;
        if (id > std::numeric_limits<int32_t>::max()) break;  // ids are 32-bit
        // A token repeated on a later line takes that later line's id.
        tokens.insert_or_assign(std::string(line), static_cast<int32_t>(id));
    }
    return MandarinBertTokenizer(std::move(tokens));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(std::span<const std::string_view> chars, int maxLength) const {
    // Taking at least 2 keeps length - 2 from wrapping. With maxLength 5 and four characters,
    // three are kept: [CLS] c0 c1 c2 [SEP]. With one character the ids are [CLS] c0 [SEP] [PAD]
    // [PAD] and the mask is 1 1 1 0 0.
    const size_t length = static_cast<size_t>(std::max(maxLength, 2));
    const size_t kept = std::min(chars.size(), length - 2);
    Encoded out;
    out.inputIds.reserve(length);
    out.inputIds.push_back(clsId);
    for (size_t i = 0; i < kept; ++i) {
        out.tokenPositionForChar.push_back(static_cast<int>(i + 1));
        const auto found = vocab.find(std::string(chars[i]));
        // A character missing from the vocabulary encodes as [UNK] but still gets its position.
        out.inputIds.push_back(found == vocab.end() ? unkId : found->second);
    }
    out.inputIds.push_back(sepId);
    // The mask is set before padding, so it covers [CLS], the kept characters and [SEP], and the
    // padding added next gets 0.
    out.attentionMask.assign(out.inputIds.size(), 1);
    out.inputIds.resize(length, padId);
    out.attentionMask.resize(length, 0);
    out.tokenTypeIds.assign(length, 0);
    return out;
}

}  // namespace vocalith
