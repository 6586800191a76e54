/*
 * Reads and writes the tts.json model geometry with nlohmann::json. decode parses the text, takes
 * the "ae" and "ttl" objects, and has positiveMember check each of the four members for an integer
 * within range. Any parse, type, missing-key or range failure becomes configLoadFailed naming the
 * section and key. encode writes the same four keys back, so a decoded config encodes to an
 * equivalent document.
 */
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3Config.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {

namespace {

// Every buffer of a synthesis is seconds times the sample rate (the silence between chunks too), so a
// rate no audio device runs at would turn a fraction of a second into gigabytes.
constexpr int64_t largestSampleRate = 384000;

int64_t positiveMember(const nlohmann::json& object, const char* section, const char* key,
                       int64_t largest = std::numeric_limits<int32_t>::max()) {
    if (!object.is_object() || !object.contains(key))
        throw Supertonic3Error::configLoadFailed(std::string("missing \"") + section + "." + key + "\"");
    const nlohmann::json& value = object.at(key);
    if (!value.is_number_integer())
        throw Supertonic3Error::configLoadFailed(std::string("\"") + section + "." + key + "\" is not an integer");
    // nlohmann keeps values above the int64 range as unsigned, so that branch compares in
    // uint64_t; a value of 2^63 fails here instead of wrapping when read as int64_t.
    const bool fits = value.is_number_unsigned() ? value.get<uint64_t>() >= 1 && value.get<uint64_t>() <= uint64_t(largest)
                                                 : value.get<int64_t>() >= 1 && value.get<int64_t>() <= largest;
    if (!fits)
        throw Supertonic3Error::configLoadFailed(std::string("\"") + section + "." + key + "\" must be from 1 to " +
                                                 std::to_string(largest));
    // Past the range check the value is at most largest, so reading it as int64_t is exact.
    return value.get<int64_t>();
}

}  // namespace

Supertonic3Config Supertonic3Config::decode(std::string_view json) {
    nlohmann::json document;
    try {
        // Every parse error surfaces as configLoadFailed carrying the library's message.
        document = nlohmann::json::parse(json);
    } catch (const std::exception& error) {
        throw Supertonic3Error::configLoadFailed(error.what());
    }
    if (!document.is_object()) throw Supertonic3Error::configLoadFailed("expected a JSON object");
    // A null JSON value, so an absent section flows into the same missing-member error as an
    // absent key.
    const nlohmann::json empty;
    const nlohmann::json& ae = document.contains("ae") ? document.at("ae") : empty;
    const nlohmann::json& ttl = document.contains("ttl") ? document.at("ttl") : empty;
    Supertonic3Config config;
    // Only the sample rate has the tighter cap; the other members take the int32 maximum default.
    config.ae.sampleRate = positiveMember(ae, "ae", "sample_rate", largestSampleRate);
    config.ae.baseChunkSize = positiveMember(ae, "ae", "base_chunk_size");
    config.ttl.chunkCompressFactor = positiveMember(ttl, "ttl", "chunk_compress_factor");
    config.ttl.latentDim = positiveMember(ttl, "ttl", "latent_dim");
    return config;
}

std::string Supertonic3Config::encode() const {
    nlohmann::json document;
    document["ae"] = {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}};
    document["ttl"] = {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}};
    return document.dump();
}

}  // namespace vocalith
