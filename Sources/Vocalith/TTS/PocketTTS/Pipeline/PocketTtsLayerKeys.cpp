/*
 * Maps a transformer model's outputs to per-layer cache and position names in one of two ways: by
 * matching each output's exact shape and sorting by the number in its name, or by generating fixed
 * Neural Engine names. discover sorts outputs into four shape groups. It orders caches by the
 * layer index parsed from "new_cache_<k>_" and positions by their trailing digits through
 * sortByNumber. It then checks both counts against the expected layer count before any flowLM-only
 * check. The DiscoveryError factories build the message for each failure kind.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include <charconv>

#include "Vocalith/TTS/PocketTTS/PocketTtsDecimal.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// Outputs are classified only by exact equality with these shapes; an output that matches none of
// them is ignored.
const platform::ml::Shape combinedCacheShape{2, 1, 512, 16, 64};
const platform::ml::Shape positionShape{1};
const platform::ml::Shape transformerShape{1, 1, 1024};
const platform::ml::Shape logitShape{1, 1, 1};


// Converted cache outputs are named "new_cache_<k>_…", two k per layer.
std::optional<int64_t> cacheLayerIndex(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const size_t underscore = rest.find('_');
    // A name with no underscore after the number ("new_cache_5") or with an empty number
    // ("new_cache__x") gets no index, so sortByNumber puts it last.
    if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
    const auto k = pocketTtsDecimal(rest.substr(0, underscore));
    if (!k) return std::nullopt;
    // The value is widened to 128 bits so k − 1 cannot overflow. Division truncates toward zero,
    // so k = 3 gives 1, k = 1 and k = 2 both give 0, and k = 0 gives (−1)/2 = 0 as well.
    return static_cast<int64_t>((static_cast<__int128>(*k) - 1) / 2);
}

// Spells a bool as text for the missing-output message.
std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(const std::string& modelName,
                                                                                     int expectedLayers, int actualCaches) {
    // For example, expectedLayers 6 with 5 cache outputs reads "... expected 6 cache outputs,
    // found 5".
    return {Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " + std::to_string(expectedLayers) +
                                     " cache outputs, found " + std::to_string(actualCaches)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(const std::string& modelName,
                                                                                        int cacheCount, int positionCount) {
    return {Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(cacheCount) +
                                        " cache outputs but " + std::to_string(positionCount) + " position outputs"};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(const std::string& modelName,
                                                                                            bool hasTransformer, bool hasEos) {
    return {Kind::missingFlowLMOutputs, "PocketTTS " + modelName + " missing flowlm outputs (transformer=" + flag(hasTransformer) +
                                            ", eos=" + flag(hasEos) + ")"};
}

std::optional<int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    // The scan works on Unicode scalars, so a multi-byte numeral counts as one character; the
    // backward scan takes the longest trailing run that TtsText::isNumeric accepts.
    const std::u32string scalars = TtsText::scalars(name);
    size_t start = scalars.size();
    while (start > 0 && TtsText::isNumeric(scalars[start - 1])) --start;
    if (start == scalars.size()) return std::nullopt;
    std::string digits;
    for (size_t i = start; i < scalars.size(); ++i) {
        // If any character in that run is numeric but not an ASCII digit, the whole name yields
        // nothing rather than a shorter number: "pos12" gives 12, and "pos" gives nothing.
        if (scalars[i] < U'0' || scalars[i] > U'9') return std::nullopt;
        digits += static_cast<char>(scalars[i]);
    }
    return pocketTtsDecimal(digits);
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ml::ModelDescription& model, ModelKind kind,
                                                int expectedLayers, const std::string& modelName) {
    PocketTtsLayerKeys keys;
    for (const auto& output : model.outputs) {
        // Each output lands in at most one group; for the two single-name slots, a later matching
        // output overwrites an earlier one.
        if (output.shape == combinedCacheShape) keys.cacheKeys.push_back(output.name);
        else if (output.shape == positionShape) keys.positionKeys.push_back(output.name);
        else if (output.shape == transformerShape) keys.transformerOut = output.name;
        else if (output.shape == logitShape) keys.eosLogit = output.name;
    }
    // Caches are ordered by the parsed layer index and positions by trailing digits; equal numbers
    // fall back to name order.
    sortByNumber(keys.cacheKeys, cacheLayerIndex);
    sortByNumber(keys.positionKeys, trailingNumber);
    const auto count = [](const std::vector<std::string>& names) { return static_cast<int>(names.size()); };
    // The counts are checked before the kind is considered, so a conditioner must also expose
    // exactly expectedLayers caches and positions.
    if (count(keys.cacheKeys) != expectedLayers) throw DiscoveryError::shapeMismatch(modelName, expectedLayers, count(keys.cacheKeys));
    if (count(keys.positionKeys) != expectedLayers) {
        // The cache count has just been confirmed equal to expectedLayers, so passing
        // expectedLayers reports the actual cache count.
        throw DiscoveryError::positionMismatch(modelName, expectedLayers, count(keys.positionKeys));
    }
    if (kind == ModelKind::conditioner) {
        // A conditioner's outputs may happen to match the transformer or logit shapes; clearing
        // them keeps its keys free of flowLM outputs and makes equal conditioners compare equal.
        keys.transformerOut.reset();
        keys.eosLogit.reset();
        return keys;
    }
    // Only flowLM requires both single outputs, and the error reports which of the two were found.
    if (!keys.transformerOut || !keys.eosLogit) {
        throw DiscoveryError::missingFlowLMOutputs(modelName, keys.transformerOut.has_value(), keys.eosLogit.has_value());
    }
    return keys;
}

PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int layers, ModelKind kind) {
    // Neural Engine models keep key and value caches apart, so vCacheKeys is set even when layers
    // is 0, which marks the split form.
    PocketTtsLayerKeys keys;
    keys.vCacheKeys.emplace();
    for (int i = 0; i < layers; ++i) {
        // For layers = 2 this gives new_k_cache0, new_k_cache1, new_v_cache0, new_v_cache1,
        // new_position0 and new_position1, already in layer order with no sorting needed.
        keys.cacheKeys.push_back("new_k_cache" + std::to_string(i));
        keys.vCacheKeys->push_back("new_v_cache" + std::to_string(i));
        keys.positionKeys.push_back("new_position" + std::to_string(i));
    }
    // Conditioner keys leave transformerOut and eosLogit empty, as discover does.
    if (kind == ModelKind::flowLM) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

}  // namespace vocalith
