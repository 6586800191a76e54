/*
 * Runs the multilingual model in two phases. Loading, under the mutex, checks that both compiled
 * bundles sit in the cache's Models/kokoro folder and loads them CPU-only, once. phonemize then
 * tags the word, turns its UTF-8 bytes into offset token ids, runs the encoder once, and decodes
 * greedily, one token per decoder call, feeding back everything generated so far. The output ids
 * are turned back into bytes, checked as UTF-8 and split into characters with blanks dropped.
 */
#include "Vocalith/TTS/G2P/MultilingualG2PModel.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <unicode/utf8.h>

#include "Platform/ML/Model.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

constexpr const char* multilingualG2PModelEncoderBundle = "MultilingualG2PEncoder.mlmodelc";
constexpr const char* multilingualG2PModelDecoderBundle = "MultilingualG2PDecoder.mlmodelc";

// Builds a 1 x n int32 array, the batch-of-one shape both models take for id rows and masks.
ml::MultiArray multilingualG2PModelInt32Row(const std::vector<int32_t>& ids) {
    ml::MultiArray array({1, static_cast<int64_t>(ids.size())}, ml::DataType::int32);
    int32_t* data = array.data<int32_t>();
    for (size_t i = 0; i < ids.size(); ++i) data[i] = ids[i];
    return array;
}

// U8_NEXT sets c negative on an ill-formed sequence, so one bad byte rejects the whole string; an
// empty string passes.
bool isValidUtf8(const std::string& bytes) {
    const int32_t length = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes.data(), i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

MultilingualG2PModel::MultilingualG2PModel() : logger_("com.vocalith.tts", "MultilingualG2PModel") {}

void MultilingualG2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
}

void MultilingualG2PModel::loadIfNeeded() {
    // Loaded only when both are set; otherwise both are loaded again, so a half-finished load is
    // retried in full.
    if (encoder_ && decoder_) return;
    const std::filesystem::path folder = TtsCacheDirectory::ensure() / "Models" / "kokoro";
    // Both bundles are checked before either load, so a missing file fails with a message naming
    // its full path.
    for (const char* bundle : {multilingualG2PModelEncoderBundle, multilingualG2PModelDecoderBundle}) {
        if (!std::filesystem::exists(folder / bundle))
            throw MultilingualG2PError::modelLoadFailed(std::string(bundle) + " not found at " +
                                                        (folder / bundle).string());
    }
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuOnly;
    encoder_ = ml::Model::load(folder / multilingualG2PModelEncoderBundle, configuration);
    decoder_ = ml::Model::load(folder / multilingualG2PModelDecoderBundle, configuration);
    logger_.info("Loaded multilingual G2P models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
    std::shared_ptr<const ml::Model> encoder, decoder;
    {
        std::lock_guard lock(mutex_);
        try {
            loadIfNeeded();
        } catch (...) {
            // With CI set in the environment, a load failure is logged and the word gets no
            // phonemes; elsewhere the original error propagates unchanged.
            if (std::getenv("CI") != nullptr) {
                logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " +
                                std::string(word));
                return std::nullopt;
            }
            throw;
        }
        // Loaded models never change; decoding runs on these without the lock, so one caller's word
        // never holds up another's load check.
        encoder = encoder_;
        decoder = decoder_;
    }
    if (!encoder || !decoder) return std::nullopt;

    const std::string text = language.prefix() + std::string(word);
    std::vector<int32_t> inputIds;
    inputIds.reserve(text.size());
    // Example: Spanish gives the text "<spa>: " plus the word, and byte 'a' (97) becomes id 100.
    // Each byte, not each character, is a token, so a two-byte letter gives two ids.
    for (unsigned char byte : text) inputIds.push_back(static_cast<int32_t>(byte) + byteOffset);
    const ml::MultiArray ids = multilingualG2PModelInt32Row(inputIds);
    // All ones: every input position is real, none is padding.
    const ml::MultiArray mask = multilingualG2PModelInt32Row(std::vector<int32_t>(inputIds.size(), 1));

    ml::MultiArray hidden;
    try {
        const auto value = encoder
                               ->prediction({{"input_ids", ml::FeatureValue(ids)},
                                             {"attention_mask", ml::FeatureValue(mask)}})
                               .featureValue("last_hidden_state");
        if (!value || !value->multiArrayValue()) throw MultilingualG2PError::encoderPredictionFailed();
        hidden = value->multiArrayValue();
    } catch (...) {
        throw MultilingualG2PError::encoderPredictionFailed();
    }

    std::vector<int32_t> generated;
    // Each step reruns the decoder on the start token plus all tokens so far and keeps the highest
    // logit at the last position; decoding stops at eos or after 128 steps.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        std::vector<int32_t> decoderInput{padTokenId};
        decoderInput.insert(decoderInput.end(), generated.begin(), generated.end());
        // m is the decoder input length, so the next-token logits sit at row m - 1.
        const int64_t m = static_cast<int64_t>(decoderInput.size());
        ml::MultiArray logits;
        try {
            const auto value =
                decoder
                    ->prediction(
                        {{"decoder_input_ids", ml::FeatureValue(multilingualG2PModelInt32Row(decoderInput))},
                         {"encoder_hidden_states", ml::FeatureValue(hidden)},
                         {"encoder_attention_mask", ml::FeatureValue(mask)}})
                    .featureValue("logits");
            if (!value || !value->multiArrayValue()) throw MultilingualG2PError::decoderPredictionFailed();
            logits = value->multiArrayValue();
        } catch (...) {
            throw MultilingualG2PError::decoderPredictionFailed();
        }
        // Element [0, m - 1, j] is read: a smaller array is malformed, not something to index.
        const auto& shape = logits.shape();
        // shape[2] is the vocabulary width; its upper bound keeps the cast of j to int32 in range.
        if (shape.size() != 3 || shape[0] < 1 || shape[1] < m || shape[2] < 0 ||
            shape[2] > std::numeric_limits<int32_t>::max())
            throw MultilingualG2PError::decoderPredictionFailed();
        int32_t winner = 0;
        double best = -std::numeric_limits<double>::infinity();
        for (int64_t j = 0; j < shape[2]; ++j) {
            const int64_t index[3] = {0, m - 1, j};
            const double value = logits.value(index);
            if (value > best) {  // strictly larger: the lowest index wins a tie, a NaN never wins
                best = value;
                winner = static_cast<int32_t>(j);
            }
        }
        // The eos token ends decoding and is never kept.
        if (winner == eosTokenId) break;
        generated.push_back(winner);
    }

    std::string bytes;
    // Only ids 3 to 258 map back to bytes; ids 0 to 2 and anything past the byte range are
    // dropped.
    for (int32_t token : generated)
        if (token >= byteOffset && token <= 255 + byteOffset)
            bytes.push_back(static_cast<char>(token - byteOffset));
    // Empty output, or bytes that are not valid UTF-8 (for example a sequence cut mid-character at
    // the step limit), give nothing rather than garbled text.
    if (bytes.empty() || !isValidUtf8(bytes)) return std::nullopt;

    std::vector<std::string> characters;
    // Each character is kept whole as a string; a character is skipped when its first scalar is
    // blank.
    for (std::string_view character : TtsText::characters(bytes)) {
        const char32_t first = TtsText::firstScalar(character);
        if (TtsText::isBlank(first)) continue;
        characters.emplace_back(character);
    }
    return characters;
}

}  // namespace vocalith
