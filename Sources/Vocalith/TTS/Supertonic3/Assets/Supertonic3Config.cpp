#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3Config.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {

namespace {

int64_t positiveMember(const nlohmann::json& object, const char* section, const char* key) {
    if (!object.is_object() || !object.contains(key))
        throw Supertonic3Error::configLoadFailed(std::string("missing \"") + section + "." + key + "\"");
    const nlohmann::json& value = object.at(key);
    if (!value.is_number_integer())
        throw Supertonic3Error::configLoadFailed(std::string("\"") + section + "." + key + "\" is not an integer");
    constexpr int64_t largest = std::numeric_limits<int32_t>::max();
    const bool fits = value.is_number_unsigned() ? value.get<uint64_t>() >= 1 && value.get<uint64_t>() <= uint64_t(largest)
                                                 : value.get<int64_t>() >= 1 && value.get<int64_t>() <= largest;
    if (!fits)
        throw Supertonic3Error::configLoadFailed(std::string("\"") + section + "." + key + "\" must be from 1 to " +
                                                 std::to_string(std::numeric_limits<int32_t>::max()));
    return value.get<int64_t>();
}

}  // namespace

Supertonic3Config Supertonic3Config::decode(std::string_view json) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(json);
    } catch (const std::exception& error) {
        throw Supertonic3Error::configLoadFailed(error.what());
    }
    if (!document.is_object()) throw Supertonic3Error::configLoadFailed("expected a JSON object");
    const nlohmann::json empty;
    const nlohmann::json& ae = document.contains("ae") ? document.at("ae") : empty;
    const nlohmann::json& ttl = document.contains("ttl") ? document.at("ttl") : empty;
    Supertonic3Config config;
    config.ae.sampleRate = positiveMember(ae, "ae", "sample_rate");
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
