/*
 * Loads a BPE tokenizer from tokenizer.json and encodes text into token ids. load reads the
 * vocabulary, the merge rules with their ranks and any added tokens. encode lower-cases and
 * NFKC-normalises the text, marks word starts and splits it into characters. It then keeps joining
 * the adjacent pair with the lowest merge rank until no ranked pair remains, and maps each
 * resulting piece through idOf.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/BpeTokenizer.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

using nlohmann::json;

// U+2581 replaces each space and can also open the text, so each piece carries its word start.
const std::string kWordBoundary = "\u2581";

// Accepts signed integers and unsigned integers that fit in int64_t; floats and larger values give
// nothing.
std::optional<int64_t> integerValue(const json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const uint64_t raw = value.get<uint64_t>();
        if (raw <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(raw);
    }
    return std::nullopt;
}

std::string lowerCasedNfkc(const std::string& text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Lower-casing uses the root locale, so no language-specific rules apply. If normalisation
    // fails, the lower-cased text is kept.
    unicode.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_SUCCESS(status) && nfkc) {
        icu::UnicodeString normalized = nfkc->normalize(unicode, status);
        if (U_SUCCESS(status)) unicode = normalized;
    }
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

}  // namespace

std::shared_ptr<BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "tokenizer.json";
    std::error_code existsError;
    // An error while checking whether the file exists counts as a missing file.
    if (!std::filesystem::exists(file, existsError)) throw Error::fileNotFound(file);

    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::filesystem::filesystem_error("Cannot read tokenizer file", file,
                                                         std::make_error_code(std::errc::permission_denied));
    std::ostringstream contents;
    contents << stream.rdbuf();
    if (stream.bad()) throw std::filesystem::filesystem_error("Cannot read tokenizer file", file,
                                                              std::make_error_code(std::errc::io_error));
    // Malformed JSON throws from parse.
    const json root = json::parse(contents.str());

    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

    auto tokenizer = std::shared_ptr<BpeTokenizer>(new BpeTokenizer());
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
    for (const auto& [piece, id] : vocab->items()) {
        const auto value = integerValue(id);
        // A non-integer id fails the whole load and is reported as a missing vocabulary field.
        if (!value) throw Error::missingField("model.vocab");
        tokenizer->vocab_[piece] = *value;
    }

    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array()) throw Error::missingField("model.merges");
    // Every merge entry is checked before any is parsed, so one bad entry rejects the file before
    // any rank is built.
    for (const auto& entry : *merges) {
        if (!entry.is_string()) throw Error::missingField("model.merges");
    }
    for (const auto& entry : *merges) {
        const std::string& text = entry.get_ref<const std::string&>();
        const size_t firstStart = text.find_first_not_of(' ');
        if (firstStart == std::string::npos) continue;
        // Each rule splits at the first space after any leading spaces. An entry without such a
        // space is skipped, and the second part keeps any further spaces.
        const size_t space = text.find(' ', firstStart);
        if (space == std::string::npos) continue;
        std::string first = text.substr(firstStart, space - firstStart);
        std::string second = text.substr(space + 1);
        if (first.empty() || second.empty()) continue;
        // The first rule for a pair holds its rank; the first part has no space, so the joined text
        // names the pair alone.
        tokenizer->mergeRanks_.emplace(first + ' ' + second, tokenizer->merges_.size());
        tokenizer->merges_.emplace_back(std::move(first), std::move(second));
    }

    const auto added = root.find("added_tokens");
    if (added != root.end() && added->is_array()) {
        for (const auto& token : *added) {
            if (!token.is_object()) continue;
            const auto content = token.find("content");
            const auto id = token.find("id");
            if (content == token.end() || !content->is_string() || id == token.end()) continue;
            // Added tokens without text, or with an id that is not an integer, are skipped instead
            // of failing the load.
            if (const auto value = integerValue(*id)) tokenizer->addedTokens_[content->get<std::string>()] = *value;
        }
    }
    return tokenizer;
}

std::optional<size_t> BpeTokenizer::rank(const std::string& first, const std::string& second) const {
    const auto found = mergeRanks_.find(first + ' ' + second);
    if (found == mergeRanks_.end()) return std::nullopt;
    return found->second;
}

// The lookup order is: added tokens, then the vocabulary, then <unk> in each of them, and finally
// 0 when both the piece and <unk> are unknown.
int64_t BpeTokenizer::idOf(const std::string& piece) const {
    if (auto found = addedTokens_.find(piece); found != addedTokens_.end()) return found->second;
    if (auto found = vocab_.find(piece); found != vocab_.end()) return found->second;
    if (auto found = addedTokens_.find("<unk>"); found != addedTokens_.end()) return found->second;
    if (auto found = vocab_.find("<unk>"); found != vocab_.end()) return found->second;
    return 0;
}

std::vector<int64_t> BpeTokenizer::encode(const std::string& text, bool /*addSpecialTokens*/,
                                          bool prependWordBoundary) const {
    std::string normalized = lowerCasedNfkc(text);
    std::string marked = prependWordBoundary ? kWordBoundary : std::string();
    // Only ASCII spaces become markers. Replacing byte by byte cannot split a character, because
    // the byte 0x20 never occurs inside a multibyte UTF-8 sequence.
    for (const char c : normalized) {
        if (c == ' ') marked += kWordBoundary;
        else marked += c;
    }

    std::vector<std::string> symbols;
    for (const auto& character : StringUtils::characters(marked)) {
        std::string utf8;
        icu::UnicodeString(character.data(), static_cast<int32_t>(character.size())).toUTF8String(utf8);
        symbols.push_back(std::move(utf8));
    }

    // Every pass joins at least one pair, so the symbol count bounds the passes.
    while (symbols.size() >= 2) {
        std::optional<size_t> bestRank;
        size_t bestIndex = 0;
        // Finds the lowest-ranked pair; on a tie the leftmost pair wins, because a later pair with
        // the same rank does not replace it.
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto pairRank = rank(symbols[i], symbols[i + 1]);
            if (pairRank && (!bestRank || *pairRank < *bestRank)) {
                bestRank = pairRank;
                bestIndex = i;
            }
        }
        if (!bestRank) break;
        const std::string first = symbols[bestIndex];
        const std::string second = symbols[bestIndex + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        // Every non-overlapping occurrence of the winning pair is joined, from left to right. With
        // a rule for (a, b), a b a b becomes ab ab; with a rule for (a, a), a a a becomes aa a.
        for (size_t i = 0; i < symbols.size();) {
            if (i + 1 < symbols.size() && symbols[i] == first && symbols[i + 1] == second) {
                merged.push_back(first + second);
                i += 2;
            } else {
                merged.push_back(std::move(symbols[i]));
                ++i;
            }
        }
        symbols = std::move(merged);
    }

    std::vector<int64_t> ids;
    ids.reserve(symbols.size());
    // Pieces with no id fall through idOf's fallback chain, so every symbol yields exactly one id.
    for (const auto& symbol : symbols) ids.push_back(idOf(symbol));
    return ids;
}

}  // namespace vocalith
