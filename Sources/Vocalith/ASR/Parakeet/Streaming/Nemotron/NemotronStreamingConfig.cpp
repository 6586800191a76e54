/*
 * Loads an English model set's geometry from metadata.json over the 2240 ms defaults and validates
 * it before returning, so every constructed config has passed validate. Plain keys overwrite a
 * default only when present and integral. The chunk geometry comes from whichever of its three
 * keys, or the encoder's frame count, is available.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadata.hpp"

namespace vocalith {

NemotronStreamingConfig::NemotronStreamingConfig(const std::filesystem::path& url,
                                                 std::optional<int64_t> encoderMelFrames) {
    namespace md = NemotronMetadata;
    const nlohmann::json object = md::readObject(url, "Invalid metadata.json format");
    const auto take = [&](int64_t& field, const char* key) {
        if (const auto value = md::integer(object, key)) field = *value;
    };
    const auto takeShape = [&](std::vector<int64_t>& field, const char* key) {
        if (auto value = md::integers(object, key)) field = std::move(*value);
    };
    take(sampleRate, "sample_rate");
    take(melFeatures, "mel_features");
    // Read before the chunk derivation below, which subtracts it.
    take(preEncodeCache, "pre_encode_cache");
    take(vocabSize, "vocab_size");
    take(blankIdx, "blank_idx");
    take(encoderDim, "encoder_dim");
    take(decoderHidden, "decoder_hidden");
    take(decoderLayers, "decoder_layers");
    takeShape(cacheChannelShape, "cache_channel_shape");
    takeShape(cacheTimeShape, "cache_time_shape");

    const auto frames = md::integer(object, "chunk_mel_frames");
    const auto milliseconds = md::integer(object, "chunk_ms");
    const auto total = md::integer(object, "total_mel_frames");
    // Derived values that overflow become -1, which validation then refuses.
    const auto minus = [](int64_t a, int64_t b) {
        int64_t r;
        return __builtin_sub_overflow(a, b, &r) ? -1 : r;
    };
    const auto plus = [](int64_t a, int64_t b) {
        int64_t r;
        return __builtin_add_overflow(a, b, &r) ? -1 : r;
    };
    // Sources are tried in priority order. For example, total 121 with the default cache 9 gives
    // 112 frames, and chunk_ms 560 gives 56. A chunk_ms of 565 is not whole 10 ms frames and is
    // skipped.
    if (frames) {
        chunkMelFrames = *frames;
    } else if (total) {
        chunkMelFrames = minus(*total, preEncodeCache);
    } else if (milliseconds && *milliseconds % 10 == 0) {
        chunkMelFrames = *milliseconds / 10;
    } else if (encoderMelFrames) {
        chunkMelFrames = minus(*encoderMelFrames, preEncodeCache);
    } else {
        // Nothing in the folder says otherwise: the file's documented default, the 1120 ms model set. An
        // encoder that declares another input length is refused when the recogniser checks it.
        chunkMelFrames = 112;
    }
    int64_t derivedMs = -1;
    if (__builtin_mul_overflow(chunkMelFrames, int64_t{10}, &derivedMs)) derivedMs = -1;
    chunkMs = milliseconds.value_or(derivedMs);
    // A given chunk_ms is kept even if it disagrees with chunkMelFrames, since validate checks
    // only the total against the sum.
    totalMelFrames = total.value_or(plus(chunkMelFrames, preEncodeCache));
    validate();
}

void NemotronStreamingConfig::validate() const {
    NemotronMetadata::validateGeometry(*this);
}

}  // namespace vocalith
