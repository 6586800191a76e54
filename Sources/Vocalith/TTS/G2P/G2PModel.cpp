/*
 * Converts a word to phonemes with a shared encoder–decoder model pair. The singleton loads
 * everything once, under a mutex, from the TTS cache or from a given folder: a vocab JSON that
 * maps single characters to ids and ids to phoneme strings, plus the encoder and decoder bundles.
 * phonemize copies the loaded state under the lock, then works outside it. It encodes the word's
 * characters once and decodes greedily, re-running the decoder on the whole prefix each step until
 * the end token or maxDecodedTokens. The decoded ids are mapped back to phoneme strings, and a
 * word with no usable result gives nullopt.
 */
#include "Vocalith/TTS/G2P/G2PModel.hpp"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "Platform/ML/Model.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

constexpr const char* vocabFile = "g2p_vocab.json";
constexpr const char* encoderBundle = "G2PEncoder.mlmodelc";
constexpr const char* decoderBundle = "G2PDecoder.mlmodelc";

// Parses an optionally signed decimal id. Allowing at most 18 digits keeps value * 10 + digit
// within int64_t, and any other character rejects the key, so that entry is skipped instead of
// failing the load.
std::optional<int64_t> parseId(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int64_t value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return negative ? -value : value;
}

// Model inputs are int32, so an id outside that range throws std::out_of_range instead of being
// truncated.
int32_t asInt32(int64_t id) {
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max())
        throw std::out_of_range("G2P token id " + std::to_string(id) + " does not fit in 32 bits");
    return static_cast<int32_t>(id);
}

ml::MultiArray int32Row(const std::vector<int64_t>& ids) {
    // Shape [1, n]: one batch row that holds the ids in order.
    ml::MultiArray array({1, static_cast<int64_t>(ids.size())}, ml::DataType::int32);
    int32_t* data = array.data<int32_t>();
    for (size_t i = 0; i < ids.size(); ++i) data[i] = asInt32(ids[i]);
    return array;
}

}  // namespace

G2PModel& G2PModel::shared() {
    // A function-local static, created on the first call and shared by every caller after that.
    static G2PModel instance;
    return instance;
}

G2PModel::G2PModel() : logger_("com.vocalith.tts", "G2PModel") {}

void G2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
}

void G2PModel::ensureModelsAvailable(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    loadIfNeeded(&folder);
}

void G2PModel::loadIfNeeded(const std::filesystem::path* customFolder) {
    // Later calls return at once when everything is loaded. The vocab fields are set before the
    // bundles are checked, so a missing bundle throws with encoder_ still empty, and the next call
    // reloads from the start.
    if (graphemeToId_ && encoder_ && decoder_) return;
    const std::filesystem::path folder =
        customFolder ? *customFolder : TtsCacheDirectory::ensure() / "Models" / "kokoro";
    const std::filesystem::path vocabPath = folder / vocabFile;
    if (!std::filesystem::exists(vocabPath))
        throw G2PModelError::vocabLoadFailed(std::string(vocabFile) + " not found at " + vocabPath.string());
    std::ifstream in(vocabPath, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("cannot read", vocabPath,
                                                std::make_error_code(std::errc::io_error));
    const nlohmann::json document = nlohmann::json::parse(in);

    // Every structural problem is reported as the same vocabLoadFailed error.
    const auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
    if (!document.is_object()) throw invalid();
    const auto graphemes = document.find("grapheme_to_id");
    const auto phonemes = document.find("id_to_phoneme");
    if (graphemes == document.end() || !graphemes->is_object() || phonemes == document.end() ||
        !phonemes->is_object())
        throw invalid();
    std::unordered_map<std::string, int64_t> graphemeToId;
    for (const auto& [key, value] : graphemes->items()) {
        if (!value.is_number_integer()) throw invalid();
        // Keys longer than one character are skipped, because phonemize looks up one character at
        // a time; a non-integer value still fails the load.
        if (TtsText::characters(key).size() == 1) graphemeToId[key] = value.get<int64_t>();
    }
    std::unordered_map<int64_t, std::string> idToPhoneme;
    for (const auto& [key, value] : phonemes->items()) {
        if (!value.is_string()) throw invalid();
        if (auto id = parseId(key)) idToPhoneme[*id] = value.get<std::string>();
    }
    graphemeToId_ = std::make_shared<const GraphemeIds>(std::move(graphemeToId));
    idToPhoneme_ = std::make_shared<const PhonemeNames>(std::move(idToPhoneme));
    // A missing or non-integer special id leaves the field at the value it already holds instead
    // of failing.
    const auto special = [&](const char* key, int64_t& field) {
        const auto member = document.find(key);
        if (member != document.end() && member->is_number_integer()) field = member->get<int64_t>();
    };
    special("bos_token_id", bosTokenId_);
    special("eos_token_id", eosTokenId_);
    special("unk_token_id", unkTokenId_);
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeToId_->size()) + " graphemes, " +
                 std::to_string(idToPhoneme_->size()) + " phonemes)");

    // Both bundles are checked before either is loaded, so a missing decoder never leaves a loaded
    // encoder behind.
    for (const char* bundle : {encoderBundle, decoderBundle}) {
        if (!std::filesystem::exists(folder / bundle))
            throw G2PModelError::modelLoadFailed(std::string(bundle) + " not found at " +
                                                 (folder / bundle).string());
    }
    ml::ModelConfiguration configuration;
    // Prediction runs on the CPU only.
    configuration.computeUnits = ml::ComputeUnits::cpuOnly;
    encoder_ = ml::Model::load(folder / encoderBundle, configuration);
    decoder_ = ml::Model::load(folder / decoderBundle, configuration);
    logger_.info("Loaded G2P models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    Loaded loaded;
    {
        std::lock_guard lock(mutex_);
        try {
            loadIfNeeded();
        } catch (...) {
            // When the CI environment variable is set, a load failure gives nullopt; anywhere else
            // the original exception is rethrown.
            if (std::getenv("CI") != nullptr) {
                logger_.warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
                return std::nullopt;
            }
            throw;
        }
        if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;
        // The loaded state never changes afterwards; decoding runs on this snapshot without the lock, so a
        // prediction never blocks another caller's load check.
        loaded = {graphemeToId_, idToPhoneme_, bosTokenId_, eosTokenId_, unkTokenId_, encoder_, decoder_};
    }

    // The input is the begin id, one id per character (unknown characters get the unk id), then
    // the end id; for "ab" that is four ids.
    std::vector<int64_t> inputIds{loaded.bosTokenId};
    for (std::string_view character : TtsText::characters(word)) {
        const auto it = loaded.graphemeToId->find(std::string(character));
        inputIds.push_back(it == loaded.graphemeToId->end() ? loaded.unkTokenId : it->second);
    }
    inputIds.push_back(loaded.eosTokenId);

    ml::FeatureProvider encoderInputs{{"input_ids", ml::FeatureValue(int32Row(inputIds))}};
    ml::MultiArray hidden;
    try {
        const ml::FeatureProvider out = loaded.encoder->prediction(encoderInputs);
        const auto value = out.featureValue("encoder_hidden_states");
        if (!value || !value->multiArrayValue()) throw G2PModelError::encoderPredictionFailed();
        hidden = value->multiArrayValue();
    } catch (...) {
        // Any failure from the encoder, a missing output included, becomes
        // encoderPredictionFailed.
        throw G2PModelError::encoderPredictionFailed();
    }

    // Decoding starts from the begin id alone and adds one token per step, and each step feeds the
    // whole sequence again.
    std::vector<int64_t> decoded{loaded.bosTokenId};
    for (int step = 0; step < maxDecodedTokens; ++step) {
        const int64_t n = static_cast<int64_t>(decoded.size());
        std::vector<int64_t> positions(static_cast<size_t>(n));
        // Position ids start at 2, so a sequence of length 3 passes 2, 3 and 4.
        for (int64_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i + 2;
        ml::MultiArray mask({1, n, n}, ml::DataType::float32);
        float* maskData = mask.data<float>();
        for (int64_t j = 0; j < n; ++j)
            for (int64_t k = 0; k < n; ++k) maskData[j * n + k] = k > j ? -10000.0f : 0.0f;
        ml::FeatureProvider inputs{{"decoder_input_ids", ml::FeatureValue(int32Row(decoded))},
                                   {"encoder_hidden_states", ml::FeatureValue(hidden)},
                                   {"position_ids", ml::FeatureValue(int32Row(positions))},
                                   {"causal_mask", ml::FeatureValue(mask)}};
        ml::MultiArray logits;
        try {
            const auto value = loaded.decoder->prediction(inputs).featureValue("logits");
            if (!value || !value->multiArrayValue()) throw G2PModelError::decoderPredictionFailed();
            logits = value->multiArrayValue();
        } catch (...) {
            throw G2PModelError::decoderPredictionFailed();
        }
        // The row read is [0, n - 1, *]: anything smaller is a malformed output, not something to index.
        const auto& shape = logits.shape();
        if (shape.size() != 3 || shape[0] < 1 || shape[1] < n || shape[2] < 0 ||
            shape[2] > std::numeric_limits<int32_t>::max())
            throw G2PModelError::decoderPredictionFailed();
        const int64_t vocabulary = shape[2];
        // As in the multilingual model: with no value that wins (none at all, or every one NaN or minus
        // infinity) the winner is 0, a token the output drops.
        int64_t bestIndex = 0;
        double bestValue = -std::numeric_limits<double>::infinity();
        // Takes the argmax over the last position's row; the strict > keeps the first index when
        // several values are equal.
        for (int64_t j = 0; j < vocabulary; ++j) {
            const int64_t index[3] = {0, n - 1, j};
            const double value = logits.value(index);
            if (value > bestValue) {
                bestValue = value;
                bestIndex = j;
            }
        }
        // The end token stops decoding and is not appended. If it never wins, the loop adds
        // maxDecodedTokens tokens.
        if (bestIndex == loaded.eosTokenId) break;
        decoded.push_back(bestIndex);
    }

    std::vector<std::string> phonemes;
    for (int64_t token : decoded) {
        // Token 0 and the special ids are dropped, and so are ids with no phoneme entry.
        if (token == 0 || token == loaded.bosTokenId || token == loaded.eosTokenId ||
            token == loaded.unkTokenId)
            continue;
        if (auto it = loaded.idToPhoneme->find(token); it != loaded.idToPhoneme->end())
            phonemes.push_back(it->second);
    }
    // A word that decodes to nothing usable gives nullopt, the same result as an unavailable model
    // in CI.
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

}  // namespace vocalith
