/*
 * Builds a byte-pair tokenizer from a tokenizer.json. The constructor reads the vocabulary, ranked
 * merges, added tokens and the pre-tokenizer's split regex once, and encode hands them to
 * ChatterboxBpe to split the text and apply the merges. Entries that do not fit are skipped rather
 * than failing the load: ids that are not integers in 0..INT32_MAX, merges of other shapes, and
 * added tokens lacking content or a usable id. maxTokenBytes_ covers added tokens too, which is
 * what lets a caller bound a prompt's token count before encoding.
 */
#include "Vocalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Vocalith/TTS/Shared/TtsFile.hpp"

namespace vocalith {

namespace {

using TokenizerError = NeuTtsBpeTokenizer::TokenizerError;

// A real tokenizer.json is a few megabytes; this only stops an endless or absurd file.
constexpr size_t kMaxFileBytes = 256u << 20;

// Signed and unsigned JSON integers are checked apart because a large unsigned value read as int64
// would wrap. Only 0..INT32_MAX is accepted, so every id fits the models' int32 inputs.
std::optional<int64_t> usableId(const nlohmann::json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto id = value.get<uint64_t>();
        if (id > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
        return static_cast<int64_t>(id);
    }
    const auto id = value.get<int64_t>();
    if (id < 0 || id > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return id;
}

// Only a rule shaped like {"type":"Split","pattern":{"Regex":...}} yields a pattern; a pattern
// given under another key gives nothing.
std::optional<std::string> patternOf(const nlohmann::json& rule) {
    if (!rule.is_object()) return std::nullopt;
    const auto type = rule.find("type");
    const auto pattern = rule.find("pattern");
    if (type == rule.end() || !type->is_string() || *type != "Split") return std::nullopt;
    if (pattern == rule.end() || !pattern->is_object()) return std::nullopt;
    const auto regex = pattern->find("Regex");
    if (regex == pattern->end() || !regex->is_string()) return std::nullopt;
    return regex->get<std::string>();
}

}  // namespace

// The pre_tokenizer itself is tried first, then each rule of its "pretokenizers" array, and the
// first match wins. When nothing matches, the constructor falls back to defaultSplitPattern.
std::optional<std::string> NeuTtsBpeTokenizer::extractSplitPattern(const nlohmann::json& root) {
    const auto pre = root.find("pre_tokenizer");
    if (pre == root.end() || !pre->is_object()) return std::nullopt;
    if (auto pattern = patternOf(*pre)) return pattern;
    const auto rules = pre->find("pretokenizers");
    if (rules == pre->end() || !rules->is_array()) return std::nullopt;
    for (const nlohmann::json& rule : *rules)
        if (auto pattern = patternOf(rule)) return pattern;
    return std::nullopt;
}

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL) {
    const nlohmann::json root = nlohmann::json::parse(TtsFile::readAll(tokenizerJsonURL, kMaxFileBytes));
    if (!root.is_object()) throw TokenizerError::malformedTokenizerJson("root is not an object");

    const auto model = root.find("model");
    if (model == root.end() || !model->is_object() || !model->contains("vocab") || !(*model)["vocab"].is_object())
        throw TokenizerError::malformedTokenizerJson("missing model.vocab");
    for (const auto& [token, value] : (*model)["vocab"].items())
        if (const auto id = usableId(value)) vocab_[token] = *id;

    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array()) throw TokenizerError::malformedTokenizerJson("missing model.merges");
    // rank is the position in the array and also counts skipped entries, so ranks follow the
    // file's order. Both the "a b" string form and the ["a","b"] pair form give the key "a b", and
    // a later duplicate overwrites the earlier rank.
    int64_t rank = 0;
    for (const nlohmann::json& merge : *merges) {
        if (merge.is_string()) {
            mergeRank_[merge.get<std::string>()] = rank;
        } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
            mergeRank_[merge[0].get<std::string>() + " " + merge[1].get<std::string>()] = rank;
        }
        ++rank;
    }
    // Every id encode could give would be missing: the engine would speak nothing for any text.
    if (vocab_.empty()) throw TokenizerError::malformedTokenizerJson("model.vocab has no usable entries");

    const auto added = root.find("added_tokens");
    if (added != root.end() && added->is_array()) {
        for (const nlohmann::json& token : *added) {
            if (!token.is_object()) continue;
            const auto content = token.find("content");
            const auto id = token.find("id");
            if (content == token.end() || !content->is_string() || id == token.end()) continue;
            // A later entry with the same content overwrites the earlier id.
            if (const auto usable = usableId(*id)) addedTokens_[content->get<std::string>()] = *usable;
        }
    }

    size_t longestAdded = 0;
    for (const auto& entry : addedTokens_) longestAdded = std::max(longestAdded, entry.first.size());
    // The longest added token is passed in so that the byte bound also covers special tokens.
    maxTokenBytes_ = ChatterboxBpe::longestTokenBytes(vocab_, mergeRank_, longestAdded);

    const std::string pattern = extractSplitPattern(root).value_or(std::string(defaultSplitPattern));
    try {
        splitRegex_ = std::make_unique<TtsRegex>(pattern);
    } catch (const std::logic_error& error) {
        // The pattern comes from the file, so a bad one is bad data rather than a defect of the program.
        throw std::runtime_error(error.what());
    }
}

// When a name is both an added token and a vocabulary entry, the added token's id wins.
std::optional<int64_t> NeuTtsBpeTokenizer::specialId(std::string_view token) const {
    const std::string key(token);
    if (const auto found = addedTokens_.find(key); found != addedTokens_.end()) return found->second;
    if (const auto found = vocab_.find(key); found != vocab_.end()) return found->second;
    return std::nullopt;
}

// splitRegex_ is always set once the constructor returns, since any failure to build it throws.
std::vector<int64_t> NeuTtsBpeTokenizer::encode(std::string_view text) const {
    std::vector<int64_t> ids;
    ChatterboxBpe::encodeChunks(text, *splitRegex_, mergeRank_, vocab_, ids);
    return ids;
}

}  // namespace vocalith
