/*
 * Reads a Nemotron metadata.json into a JSON object, pulls integer and integer-list members out of
 * it leniently, and checks a finished geometry against fixed bounds. Readers call readObject, then
 * integer or integers for each key with their own fallbacks, then validate. Lookups return nothing
 * rather than throwing, so only validate decides what is acceptable. Each validation failure goes
 * through invalid, which throws ASRError::processingFailed naming the key.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMetadata.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace vocalith::NemotronMetadata {

namespace {

// Metadata is a few hundred bytes; anything this large is not a metadata file.
constexpr std::uintmax_t maxFileBytes = 16u << 20;

// Accepts integral JSON numbers of either storage kind. Unsigned values above INT64_MAX are
// refused so that get<int64_t> does not wrap. Floats such as 3.0 are accepted, while 3.5 or 1e300
// are not.
std::optional<int64_t> asInteger(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return value.get<int64_t>();
    }
    if (!value.is_number_float()) return std::nullopt;
    const double number = value.get<double>();
    // 2^63 itself is out of range; every double below it in magnitude converts exactly.
    if (!std::isfinite(number) || std::trunc(number) != number || number >= 0x1p63 || number < -0x1p63) {
        return std::nullopt;
    }
    return static_cast<int64_t>(number);
}

[[noreturn]] void invalid(const std::string& key, const std::string& why) {
    throw ASRError::processingFailed("Invalid Nemotron metadata: \"" + key + "\" " + why);
}

void checkRange(const char* key, int64_t value, int64_t low, int64_t high) {
    if (value < low || value > high) {
        invalid(key, "is " + std::to_string(value) + ", expected " + std::to_string(low) + " to " +
                         std::to_string(high));
    }
}

// Rejects shapes whose element count would pass 2^28. Dividing before multiplying keeps the
// running product from overflowing: with elements at 2^20, a dimension of 300 exceeds 2^28 / 2^20
// = 256 and is refused.
void checkShape(const char* key, const std::vector<int64_t>& shape) {
    // A cache of the real models holds under two million values; a quarter of a billion is far beyond.
    constexpr int64_t maxElements = int64_t{1} << 28;
    if (shape.empty() || shape.size() > 8) invalid(key, "must have 1 to 8 dimensions");
    int64_t elements = 1;
    for (const int64_t dimension : shape) {
        if (dimension < 1) invalid(key, "has a dimension below 1");
        if (dimension > maxElements / elements) invalid(key, "is too large");
        elements *= dimension;
    }
}

}  // namespace

nlohmann::json readObject(const std::filesystem::path& url, const std::string& invalidFormatText) {
    std::ifstream file(url, std::ios::binary);
    // errno may be zero after a failed open, so ENOENT is reported when no errno is set.
    if (!file)
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                                "cannot read " + url.string());
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(url, sizeError);
    // A size error is ignored, so a file whose size cannot be found is still read; only a known
    // size above 16 MiB is refused before reading.
    if (!sizeError && size > maxFileBytes) throw ASRError::processingFailed(invalidFormatText);
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + url.string());
    // Malformed text makes nlohmann's parse throw its own parse_error, which reaches the caller
    // unchanged.
    nlohmann::json document = nlohmann::json::parse(text.str());
    if (!document.is_object()) throw ASRError::processingFailed(invalidFormatText);
    return document;
}

std::optional<int64_t> integer(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return asInteger(*found);
}

std::optional<std::vector<int64_t>> integers(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::vector<int64_t> values;
    values.reserve(found->size());
    for (const auto& element : *found) {
        const auto value = asInteger(element);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

void validate(const Geometry& g) {
    // Every consumer converts to 16 kHz and frames at a fixed 10 ms hop.
    if (g.sampleRate != 16000)
        invalid("sample_rate", "is " + std::to_string(g.sampleRate) + ", expected 16000");
    checkRange("mel_features", g.melFeatures, 1, 1024);
    // Up to two minutes of audio per chunk.
    checkRange("chunk_mel_frames", g.chunkMelFrames, 1, 12000);
    checkRange("chunk_ms", g.chunkMs, 1, 120000);
    checkRange("pre_encode_cache", g.preEncodeCache, 0, 1000);
    // Checked as an exact sum, so with pre_encode_cache 9 and chunk_mel_frames 112 only 121 is
    // accepted.
    if (g.totalMelFrames != g.preEncodeCache + g.chunkMelFrames) {
        invalid("total_mel_frames", "is " + std::to_string(g.totalMelFrames) +
                                        ", expected pre_encode_cache + "
                                        "chunk_mel_frames = " +
                                        std::to_string(g.preEncodeCache + g.chunkMelFrames));
    }
    // Token ids travel as 32-bit integers.
    checkRange("vocab_size", g.vocabSize, 1, 1 << 20);
    // blankIdx may equal vocabSize, so blank can be the id one past the last vocabulary token, as
    // in the defaults 1024 and 1024.
    checkRange("blank_idx", g.blankIdx, 0, g.vocabSize);
    checkRange("encoder_dim", g.encoderDim, 1, 1 << 16);
    checkRange("decoder_hidden", g.decoderHidden, 1, 1 << 16);
    checkRange("decoder_layers", g.decoderLayers, 1, 64);
    checkShape("cache_channel_shape", g.cacheChannelShape);
    checkShape("cache_time_shape", g.cacheTimeShape);
}

}  // namespace vocalith::NemotronMetadata
