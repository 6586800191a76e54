/*
 * Builds the multilingual Chatterbox tokenizer from one tokenizer JSON holding model.vocab, and
 * optionally model.merges and added_tokens. encode lower-cases and NFKD-decomposes the text, puts
 * a "[lang]" tag in front and spells each space as "[SPACE]". It matches added tokens only where a
 * "[" starts, then merges the Unicode scalars of each regex chunk and maps unknown symbols to the
 * [UNK] id. preparedSize predicts the byte length of that prepared string without encoding it.
 */
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// Rejects unsigned JSON numbers above INT64_MAX, which get<int64_t> would wrap.
bool isInt64(const nlohmann::json& value) {
    return value.is_number_integer() && !(value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX);
}

// Compatibility decomposition through ICU; a status failure becomes std::runtime_error instead of
// returning a partly normalised text.
std::string nfkd(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("NFKD normalizer unavailable");
    const icu::UnicodeString decomposed = normalizer->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) throw std::runtime_error("NFKD normalization failed");
    std::string out;
    decomposed.toUTF8String(out);
    return out;
}

}  // namespace

ChatterboxTokenizer::ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL)
    : splitRegex_(R"([\w]+|[^\w\s]+)") {
    const nlohmann::json root = nlohmann::json::parse(ChatterboxBpe::readFile(tokenizerJsonURL));
    // A missing or non-object root leaves model null, and the next check reports that as a
    // malformed asset.
    const nlohmann::json* model = root.is_object() && root.contains("model") ? &root["model"] : nullptr;
    if (!model || !model->is_object() || !model->contains("vocab") || !(*model)["vocab"].is_object())
        throw ChatterboxError::malformedAsset("tokenizer json missing model.vocab");
    for (const auto& [token, id] : (*model)["vocab"].items()) {
        if (!isInt64(id))
            throw ChatterboxError::malformedAsset("tokenizer json: non-integer id for vocab entry '" + token +
                                                  "'");
        vocab_[token] = id.get<int64_t>();
    }

    // A missing or non-array added_tokens list is accepted and gives no added tokens. In a present
    // list, one bad entry fails the whole load.
    if (root.contains("added_tokens") && root["added_tokens"].is_array()) {
        for (const nlohmann::json& entry : root["added_tokens"]) {
            if (!entry.is_object() || entry.empty() || !entry.contains("content") ||
                !entry["content"].is_string() || !entry.contains("id") || !isInt64(entry["id"]))
                throw ChatterboxError::malformedAsset("tokenizer json: malformed added_tokens entry");
            addedTokens_.push_back({entry["content"].get<std::string>(), entry["id"].get<int64_t>()});
        }
    }
    ChatterboxBpe::sortLongestFirst(addedTokens_);

    if (model->contains("merges") && (*model)["merges"].is_array()) {
        int64_t rank = 0;
        // Merges may be "a b" strings or two-string arrays. The rank advances for every entry,
        // skipped ones included, so each rule's rank is its position in the array.
        for (const nlohmann::json& merge : (*model)["merges"]) {
            if (merge.is_string()) {
                mergeRank_[merge.get<std::string>()] = rank;
            } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() &&
                       merge[1].is_string()) {
                mergeRank_[merge[0].get<std::string>() + " " + merge[1].get<std::string>()] = rank;
            }
            ++rank;
        }
    }
    const auto unk = vocab_.find("[UNK]");
    // Without a "[UNK]" entry, the unknown id falls back to 1.
    unkId_ = unk == vocab_.end() ? 1 : unk->second;
    maxTokenBytes_ =
        ChatterboxBpe::longestTokenBytes(vocab_, mergeRank_, ChatterboxBpe::longestAdded(addedTokens_));
}

namespace {

constexpr std::string_view chatterboxTokenizerSpace = "[SPACE]";

std::string chatterboxTokenizerPrepared(std::string_view text, std::string_view languageId) {
    // Example: the text "Ab C" with the language "EN" becomes "[en]ab c"; NFKD leaves these
    // characters unchanged.
    return "[" + TtsText::lowercased(languageId) + "]" + nfkd(TtsText::lowercased(text));
}

}  // namespace

size_t ChatterboxTokenizer::preparedSize(std::string_view text, std::string_view languageId) const {
    const std::string prepared = chatterboxTokenizerPrepared(text, languageId);
    const auto spaces = static_cast<size_t>(std::count(prepared.begin(), prepared.end(), ' '));
    // Each space grows from 1 byte to the 7 of "[SPACE]". Example: "a b" with "en" prepares to
    // "[en]a b", 7 bytes with one space, so 7 + 6 = 13, the length of "[en]a[SPACE]b".
    return prepared.size() + spaces * (chatterboxTokenizerSpace.size() - 1);
}

std::vector<int64_t> ChatterboxTokenizer::encode(std::string_view text, std::string_view languageId) const {
    const std::string prepared = chatterboxTokenizerPrepared(text, languageId);
    std::string spaced;
    // The byte-wise replacement touches only real spaces, because the byte 0x20 never occurs
    // inside a multi-byte UTF-8 sequence.
    for (char c : prepared) {
        if (c == ' ')
            spaced += chatterboxTokenizerSpace;
        else
            spaced += c;
    }

    std::vector<int64_t> ids;
    for (const ChatterboxBpe::Segment& segment :
         ChatterboxBpe::splitAddedTokens(spaced, addedTokens_, true)) {
        if (const auto* added = std::get_if<ChatterboxBpe::AddedSegment>(&segment)) {
            ids.push_back(added->id);
            continue;
        }
        const std::string& run = std::get<std::string>(segment);
        // Matches are runs of word characters or runs of other non-space characters. White space
        // other than the spaces already spelt out falls between matches and is dropped.
        for (const TtsRegex::Match& match : splitRegex_.matches(run)) {
            std::vector<std::string> symbols;
            // Symbols start as single Unicode scalars, not bytes, so the merges work on
            // characters.
            for (char32_t scalar :
                 TtsText::scalars(std::string_view(run).substr(match.start(), match.end() - match.start())))
                symbols.push_back(TtsText::utf8(scalar));
            for (const std::string& symbol : ChatterboxBpe::mergeLoop(std::move(symbols), mergeRank_)) {
                const auto found = vocab_.find(symbol);
                // Unlike the Nano tokenizer, an unknown symbol is kept as unkId_ instead of being
                // dropped.
                ids.push_back(found == vocab_.end() ? unkId_ : found->second);
            }
        }
    }
    return ids;
}

void ChatterboxTokenizer::validate(int64_t embeddingRows) const {
    const std::string range = " outside 0..<" + std::to_string(embeddingRows);
    for (const auto& [token, id] : vocab_) {
        if (id < 0 || id >= embeddingRows)
            throw ChatterboxError::malformedAsset("tokenizer vocab id " + std::to_string(id) + " for '" +
                                                  token + "'" + range);
    }
    for (const ChatterboxBpe::AddedToken& token : addedTokens_) {
        if (token.id < 0 || token.id >= embeddingRows)
            throw ChatterboxError::malformedAsset("tokenizer added-token id " + std::to_string(token.id) +
                                                  " for '" + token.content + "'" + range);
    }
    // unkId_ is checked as well, since it may be the fallback 1 rather than an id from the
    // vocabulary.
    if (unkId_ < 0 || unkId_ >= embeddingRows)
        throw ChatterboxError::malformedAsset("tokenizer [UNK] id " + std::to_string(unkId_) +
                                              " out of range");
}

std::string ChatterboxTokenizer::puncNorm(std::string_view text) {
    // Order matters: "..." becomes ", " before any later rule runs, and " - " is rewritten before
    // the dash rules. " ," comes after "…", so "a …" turns into "a , " and then "a, ".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> replacements{{
        {"...", ", "},
        {"\u2026", ", "},
        {":", ","},
        {" - ", ", "},
        {";", ", "},
        {"\u2014", "-"},
        {"\u2013", "-"},
        {" ,", ","},
        {"\u201C", "\""},
        {"\u201D", "\""},
        {"\u2018", "'"},
        {"\u2019", "'"},
    }};
    // The closers include CJK punctuation, so sentences ending in those marks get no added period.
    static constexpr std::array<std::string_view, 10> closers{
        ".", "!", "?", "-", ",", "\u3001", "\uFF0C", "\u3002", "\uFF1F", "\uFF01"};
    return ChatterboxBpe::puncNorm(text, replacements, closers);
}

}  // namespace vocalith
