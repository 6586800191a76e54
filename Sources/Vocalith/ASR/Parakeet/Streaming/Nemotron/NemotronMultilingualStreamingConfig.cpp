/*
 * Builds the multilingual model's configuration from metadata.json, maps a language code to a
 * prompt id, and checks the result. The constructor reads each key with a fallback from the 1120
 * ms variant, deriving chunk_ms and total_mel_frames from chunk_mel_frames when they are absent.
 * It does not call validate, so loaders must. promptId tries progressively looser forms of a code
 * against the prompt dictionary before settling on the default id.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"

#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadata.hpp"

namespace vocalith {

namespace {

using json = nlohmann::json;
using NemotronMetadata::integer;
using NemotronMetadata::integers;

// Upper-cases byte by byte; the unsigned char cast keeps bytes above 127 from reaching toupper as
// negative values.
std::string uppercased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

NemotronMultilingualStreamingConfig::NemotronMultilingualStreamingConfig(const std::filesystem::path& metadataFile) {
    const json document = NemotronMetadata::readObject(metadataFile, "Invalid multilingual metadata.json format");

    chunkMelFrames = integer(document, "chunk_mel_frames").value_or(112);
    sampleRate = integer(document, "sample_rate").value_or(16000);
    melFeatures = integer(document, "mel_features").value_or(128);
    int64_t derivedChunkMs = 0;
    int64_t derivedTotal = 0;
    // Both derived values are computed up front, but overflow only matters when one of them is
    // needed as a fallback. A huge chunk_mel_frames with both chunk_ms and total_mel_frames given
    // still loads. For example, 112 frames derive 1120 ms and 121 total frames.
    const bool derivedOverflow = __builtin_mul_overflow(chunkMelFrames, int64_t{10}, &derivedChunkMs) ||
                                 __builtin_add_overflow(chunkMelFrames, int64_t{9}, &derivedTotal);
    const auto givenChunkMs = integer(document, "chunk_ms");
    const auto givenTotal = integer(document, "total_mel_frames");
    if (derivedOverflow && (!givenChunkMs || !givenTotal))
        throw ASRError::processingFailed("Invalid multilingual metadata.json: chunk_mel_frames out of range");
    chunkMs = givenChunkMs.value_or(derivedChunkMs);
    preEncodeCache = integer(document, "pre_encode_cache").value_or(9);
    // The fallback adds the standard pre-encode cache, not the value read above.
    totalMelFrames = givenTotal.value_or(derivedTotal);
    const auto givenVocab = integer(document, "vocab_size");
    vocabSize = givenVocab.value_or(13087);
    // A missing blank_idx follows the vocabulary size actually given, so vocab_size 5000 without
    // blank_idx gives blank 5000.
    blankIdx = integer(document, "blank_idx").value_or(givenVocab.value_or(13087));
    encoderDim = integer(document, "encoder_dim").value_or(1024);
    decoderHidden = integer(document, "decoder_hidden").value_or(640);
    decoderLayers = integer(document, "decoder_layers").value_or(2);
    cacheChannelShape = integers(document, "cache_channel_shape").value_or(std::vector<int64_t>{1, 24, 56, 1024});
    cacheTimeShape = integers(document, "cache_time_shape").value_or(std::vector<int64_t>{1, 24, 1024, 8});
    numPrompts = integer(document, "num_prompts").value_or(128);
    defaultPromptId = integer(document, "default_prompt_id").value_or(101);

    // A document's dictionary replaces this one whole rather than merging, and only when every
    // value is an integer; one bad value keeps {"auto": 101}.
    promptDictionary = {{"auto", 101}};
    if (const auto found = document.find("prompt_dictionary"); found != document.end() && found->is_object()) {
        std::map<std::string, int64_t> prompts;
        bool whole = true;
        for (const auto& item : found->items()) {
            // The value is read on its own: a lookup by the key's C string would stop at a NUL inside
            // the key and take another key's value.
            const auto id = integer(json{{"value", item.value()}}, "value");
            if (!id) {
                whole = false;
                break;
            }
            prompts[item.key()] = *id;
        }
        if (whole) promptDictionary = std::move(prompts);
    }
    // The set stays empty when lang_tag_token_ids is missing or any element is not an integer;
    // duplicate ids collapse.
    langTagTokenIds.clear();
    if (const auto tags = integers(document, "lang_tag_token_ids"))
        langTagTokenIds.insert(tags->begin(), tags->end());
}

int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    // An absent or empty code gives the default. Otherwise the lookups run in order: the code as
    // given, underscores turned to hyphens, lowercase-hyphen-UPPERCASE, then the lowercase first
    // part alone. For "EN_us" that is "EN_us", "EN-us", "en-US", then "en".
    if (!language || language->empty()) return defaultPromptId;
    const auto lookup = [&](const std::string& key) -> std::optional<int64_t> {
        const auto found = promptDictionary.find(key);
        if (found == promptDictionary.end()) return std::nullopt;
        return found->second;
    };
    if (const auto id = lookup(*language)) return *id;
    std::string normalized = *language;
    for (char& c : normalized) {
        if (c == '_') c = '-';
    }
    if (const auto id = lookup(normalized)) return *id;

    std::vector<std::string> parts;
    const auto hyphen = normalized.find('-');
    if (hyphen == std::string::npos) {
        parts.push_back(normalized);
    } else {
        // Only the first hyphen splits, so "zh-Hant-TW" gives "zh" and "Hant-TW". A leading hyphen
        // leaves one part: "-US" tries only "us".
        if (hyphen > 0) parts.push_back(normalized.substr(0, hyphen));
        if (hyphen + 1 < normalized.size()) parts.push_back(normalized.substr(hyphen + 1));
    }
    if (parts.size() == 2) {
        if (const auto id = lookup(StringUtils::lowercased(parts[0]) + "-" + uppercased(parts[1]))) return *id;
    }
    if (!parts.empty()) {
        if (const auto id = lookup(StringUtils::lowercased(parts[0]))) return *id;
    }
    return defaultPromptId;
}

void NemotronMultilingualStreamingConfig::validate() const {
    NemotronMetadata::validateGeometry(*this);
    const auto check = [](const char* key, int64_t value, int64_t low, int64_t high) {
        if (value < low || value > high) {
            throw ASRError::processingFailed("Invalid Nemotron metadata: \"" + std::string(key) + "\" is " +
                                             std::to_string(value) + ", expected " + std::to_string(low) + " to " +
                                             std::to_string(high));
        }
    };
    // Prompt ids travel to the encoder as 32-bit integers.
    check("num_prompts", numPrompts, 0, std::numeric_limits<int32_t>::max());
    check("default_prompt_id", defaultPromptId, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

}  // namespace vocalith
