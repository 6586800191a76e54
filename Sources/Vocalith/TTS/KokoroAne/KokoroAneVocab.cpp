/*
 * Loads the phoneme vocabulary from a JSON object and turns phoneme strings into token ids. load
 * reads the whole file and keeps only single-character keys whose values convert cleanly to 32-bit
 * ids. encode then walks a string scalar by scalar against that map, and phonemeLength gives the
 * same scalar count that encode limits.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneVocab.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// An id outside 32 bits is skipped like any other unusable member rather than wrapped or trusted.
std::optional<int32_t> tokenId(const nlohmann::json& value) {
    constexpr auto low = std::numeric_limits<int32_t>::min();
    constexpr auto high = std::numeric_limits<int32_t>::max();
    // nlohmann reports unsigned numbers as integers too, so they are excluded here and
    // range-checked on their own below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const int64_t v = value.get<int64_t>();
        if (v < low || v > high) return std::nullopt;
        return static_cast<int32_t>(v);
    }
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(high)) return std::nullopt;
        return static_cast<int32_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // A float counts only when it is finite and whole: 42.0 gives 42, while 42.5 or 1e10 is
        // skipped.
        if (!std::isfinite(v) || std::trunc(v) != v || v < low || v > high) return std::nullopt;
        return static_cast<int32_t>(v);
    }
    return std::nullopt;
}

std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    return std::move(bytes).str();
}

}  // namespace

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& file) {
    std::error_code error;
    // The error_code overload never throws, so a path whose existence cannot be checked is
    // reported as missing.
    if (!std::filesystem::exists(file, error)) throw KokoroAneError::vocabMissing(file);
    const nlohmann::json document = nlohmann::json::parse(readWholeFile(file));
    if (!document.is_object()) throw KokoroAneError::vocabParseFailed(file, "expected top-level JSON object");
    KokoroAneVocab vocab;
    for (const auto& [name, value] : document.items()) {
        // Keys that are not exactly one character as TtsText counts them, such as "ab" or an empty
        // key, are ignored rather than failing the load.
        if (TtsText::characters(name).size() != 1) continue;
        if (const auto id = tokenId(value)) vocab.map[name] = *id;
    }
    return vocab;
}

std::vector<int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const std::u32string scalars = TtsText::scalars(phonemes);
    const auto count = static_cast<int64_t>(scalars.size());
    // The limit is checked on scalars before lookup, so scalars later dropped as unknown still
    // count toward it.
    if (count > KokoroAneConstants::maxPhonemeLength) throw KokoroAneError::phonemeSequenceTooLong(count);
    std::vector<int32_t> ids;
    ids.reserve(scalars.size());
    for (const char32_t scalar : scalars) {
        const auto found = map.find(TtsText::utf8(scalar));
        if (found != map.end()) ids.push_back(found->second);
    }
    return ids;
}

int64_t KokoroAneVocab::phonemeLength(std::string_view phonemes) {
    return static_cast<int64_t>(TtsText::scalars(phonemes).size());
}

}  // namespace vocalith
