#include "Vocalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"

namespace vocalith {

namespace {

using Json = nlohmann::json;

struct IntegerField {
    const char* key;
    std::int64_t LSEENDMetadata::*member;
};

// Declaration order; frameDurationSeconds is the only field that is not an integer.
constexpr std::array<IntegerField, 15> integerFields{{
    {"chunkSize", &LSEENDMetadata::chunkSize},
    {"maxSpeakers", &LSEENDMetadata::maxSpeakers},
    {"sampleRate", &LSEENDMetadata::sampleRate},
    {"maxNspks", &LSEENDMetadata::maxNspks},
    {"hopLength", &LSEENDMetadata::hopLength},
    {"winLength", &LSEENDMetadata::winLength},
    {"nMels", &LSEENDMetadata::nMels},
    {"contextSize", &LSEENDMetadata::contextSize},
    {"subsampling", &LSEENDMetadata::subsampling},
    {"convDelay", &LSEENDMetadata::convDelay},
    {"nUnits", &LSEENDMetadata::nUnits},
    {"nHeads", &LSEENDMetadata::nHeads},
    {"encNLayers", &LSEENDMetadata::encNLayers},
    {"decNLayers", &LSEENDMetadata::decNLayers},
    {"convKernelSize", &LSEENDMetadata::convKernelSize},
}};
constexpr const char* frameDurationKey = "frameDurationSeconds";

// Each underscore followed by a letter becomes that letter in upper case; camel-case keys pass unchanged.
std::string camelCase(const std::string& key) {
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        const unsigned char next = i + 1 < key.size() ? static_cast<unsigned char>(key[i + 1]) : 0;
        if (key[i] == '_' && !out.empty() && std::isalpha(next)) {
            out.push_back(static_cast<char>(std::toupper(next)));
            ++i;
        } else {
            out.push_back(key[i]);
        }
    }
    return out;
}

[[noreturn]] void fail(const std::string& message) {
    throw LSEENDError::initializationFailed("Cannot decode LS-EEND metadata: " + message);
}

std::int64_t integerValue(const Json& value, const char* key) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
            fail(std::string("value of \"") + key + "\" is out of range");
        }
        return value.get<std::int64_t>();
    }
    // A whole number written with a fraction part decodes as an integer, as JSON decoders commonly allow.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e15) {
            return static_cast<std::int64_t>(number);
        }
    }
    fail(std::string("expected an integer for \"") + key + "\"");
}

[[noreturn]] void invalid(const std::string& what) {
    throw LSEENDError::initializationFailed("Invalid LS-EEND metadata: " + what);
}

}  // namespace

std::int64_t LSEENDMetadata::nFFT() const {
    if (winLength <= 0) return 0;
    std::int64_t n = 1;
    while (n < winLength && n < (std::int64_t{1} << 62)) n <<= 1;
    return n;
}

LSEENDMetadata LSEENDMetadata::fromJson(std::string_view text) {
    const Json root = Json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded()) fail("the text is not valid JSON");
    if (!root.is_object()) fail("expected a JSON object");
    std::map<std::string, const Json*> byName;
    for (const auto& [key, value] : root.items()) byName[camelCase(key)] = &value;
    auto find = [&](const char* key) -> const Json& {
        const auto found = byName.find(key);
        if (found == byName.end()) fail(std::string("missing key \"") + key + "\"");
        return *found->second;
    };

    LSEENDMetadata metadata;
    for (const auto& field : integerFields) metadata.*field.member = integerValue(find(field.key), field.key);
    const Json& duration = find(frameDurationKey);
    if (!duration.is_number()) fail(std::string("expected a number for \"") + frameDurationKey + "\"");
    metadata.frameDurationSeconds = duration.get<float>();
    metadata.validate();
    return metadata;
}

std::string LSEENDMetadata::toJson() const {
    Json root = Json::object();
    for (const auto& field : integerFields) root[field.key] = this->*field.member;
    root[frameDurationKey] = frameDurationSeconds;
    return root.dump();
}

void LSEENDMetadata::validate() const {
    // Generous for any real build (whose arrays hold thousands of elements), small enough that no product
    // below can overflow and that a hostile build cannot make the front end allocate gigabytes.
    constexpr std::int64_t maxSize = std::int64_t{1} << 20;
    constexpr std::int64_t maxElements = std::int64_t{1} << 24;
    for (const auto& field : integerFields) {
        const std::int64_t value = this->*field.member;
        const bool mayBeZero = field.member == &LSEENDMetadata::convDelay || field.member == &LSEENDMetadata::contextSize;
        if (value < (mayBeZero ? 0 : 1)) {
            invalid(std::string(field.key) + " must be " + (mayBeZero ? "non-negative" : "positive") + ", got " +
                    std::to_string(value));
        }
        if (value > maxSize) invalid(std::string(field.key) + " is too large: " + std::to_string(value));
    }
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
        invalid("frameDurationSeconds must be positive and finite");
    }
    if (nUnits < nHeads) {
        invalid("nUnits (" + std::to_string(nUnits) + ") must be at least nHeads (" + std::to_string(nHeads) + ")");
    }
    // The feature queue's two contexts together must not be negative, or a release could pass its end.
    if (2 * contextSize + 1 < subsampling) {
        invalid("contextSize (" + std::to_string(contextSize) + ") is too small for subsampling (" +
                std::to_string(subsampling) + ")");
    }
    const std::int64_t head = headDim();
    // Products are formed factor by factor, each step checked, so no step can overflow.
    auto bounded = [&](std::initializer_list<std::int64_t> factors) {
        std::int64_t product = 1;
        for (const std::int64_t factor : factors) {
            if (factor > maxElements / product) invalid("the derived array sizes are too large");
            product *= factor;
        }
    };
    bounded({hopLength, subsampling, chunkSize});
    bounded({melFrames(), nMels});
    bounded({chunkSize, maxSpeakers});
    bounded({encNLayers, nHeads, head, head});
    bounded({decNLayers, maxNspks, nHeads, head, head});
    bounded({encNLayers, convKernelSize, nUnits});
    bounded({nUnits, 2, convDelay + 1});
    bounded({chunkSize, convDelay + 1});
    // The mel filterbank, and the silence a drain appends (each factor is at most 2^40 here).
    bounded({nMels, nFFT() / 2 + 1});
    bounded({hopLength, contextSize + convDelay * subsampling + 1});
}

}  // namespace vocalith
