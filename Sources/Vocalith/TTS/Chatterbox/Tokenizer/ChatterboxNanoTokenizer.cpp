/*
 * Builds the Chatterbox Nano byte-level tokenizer from a vocabulary JSON, a merges text file and
 * an added-tokens JSON. encode matches added tokens anywhere in the text and passes every other
 * stretch to ChatterboxBpe::encodeChunks with a fixed pre-split pattern. validate checks every
 * stored id against an embedding-table size, and puncNorm supplies this engine's replacement and
 * closer tables.
 */
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxNanoTokenizer.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"

namespace vocalith {

namespace {

// Alternatives are tried in order: contractions, then runs of letters, of digits or of other
// symbols, each with one optional leading space, then white space. The lookahead leaves the last
// space of a run for the word that follows.
constexpr std::string_view kSplitPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Reads a flat JSON object of token to id. Non-integers are rejected, and so are unsigned values
// above INT64_MAX, which get<int64_t> would wrap.
std::vector<std::pair<std::string, int64_t>> readIdMap(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const nlohmann::json root = nlohmann::json::parse(ChatterboxBpe::readFile(path));
    if (!root.is_object()) throw ChatterboxError::malformedAsset(name + ": not an object");
    std::vector<std::pair<std::string, int64_t>> entries;
    for (const auto& [key, value] : root.items()) {
        if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX))
            throw ChatterboxError::malformedAsset(name + ": non-integer id for '" + key + "'");
        entries.emplace_back(key, value.get<int64_t>());
    }
    return entries;
}

}  // namespace

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL,
                                                 const std::filesystem::path& mergesURL,
                                                 const std::filesystem::path& addedTokensURL)
    : splitRegex_(kSplitPattern) {
    // Assigning through operator[] means a repeated token keeps the last id read.
    for (auto& [token, id] : readIdMap(vocabURL)) vocab_[token] = id;
    mergeRank_ = ChatterboxBpe::parseMerges(ChatterboxBpe::readTextFile(mergesURL));
    for (auto& [content, id] : readIdMap(addedTokensURL)) addedTokens_.push_back({content, id});
    ChatterboxBpe::sortLongestFirst(addedTokens_);
    // Computed last because it needs the vocabulary, the merge keys and the sorted added tokens.
    maxTokenBytes_ = ChatterboxBpe::longestTokenBytes(vocab_, mergeRank_, ChatterboxBpe::longestAdded(addedTokens_));
}

std::vector<int64_t> ChatterboxNanoTokenizer::encode(std::string_view text) const {
    std::vector<int64_t> ids;
    // With onlyAtBracket false, an added token is matched at any position in the text.
    for (const ChatterboxBpe::Segment& segment : ChatterboxBpe::splitAddedTokens(text, addedTokens_, false)) {
        if (const auto* added = std::get_if<ChatterboxBpe::AddedSegment>(&segment)) {
            ids.push_back(added->id);
            continue;
        }
        // Text between regex matches is dropped, and so are symbols with no vocabulary id, so the
        // result can be shorter than the chunks suggest.
        ChatterboxBpe::encodeChunks(std::get<std::string>(segment), splitRegex_, mergeRank_, vocab_, ids);
    }
    return ids;
}

void ChatterboxNanoTokenizer::validate(int64_t embeddingRows) const {
    const std::string range = " outside 0..<" + std::to_string(embeddingRows);
    for (const auto& [token, id] : vocab_) {
        if (id < 0 || id >= embeddingRows)
            throw ChatterboxError::malformedAsset("vocab id " + std::to_string(id) + " for '" + token + "'" + range);
    }
    for (const ChatterboxBpe::AddedToken& token : addedTokens_) {
        if (token.id < 0 || token.id >= embeddingRows)
            throw ChatterboxError::malformedAsset("added-token id " + std::to_string(token.id) + " for '" +
                                                  token.content + "'" + range);
    }
}

std::string ChatterboxNanoTokenizer::puncNorm(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> replacements{{
        {"\u2026", ", "}, {":", ","}, {"\u2014", "-"}, {"\u2013", "-"}, {" ,", ","},
        {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"}, {"\u2019", "'"},
    }};
    // With "," and "-" among the closers, text ending in either gets no period.
    static constexpr std::array<std::string_view, 5> closers{".", "!", "?", "-", ","};
    return ChatterboxBpe::puncNorm(text, replacements, closers);
}

}  // namespace vocalith
