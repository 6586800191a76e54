#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Which outputs of a transformer model carry each layer's cache and position, found from the model's
// description (or, for the Neural Engine models, fixed names).
struct PocketTtsLayerKeys {
    enum class ModelKind { conditioner, flowLM };

    class DiscoveryError : public Error {
    public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };

        static DiscoveryError shapeMismatch(const std::string& modelName, int expectedLayers, int actualCaches);
        static DiscoveryError positionMismatch(const std::string& modelName, int cacheCount, int positionCount);
        static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer, bool hasEos);

        Kind kind() const { return kind_; }

    private:
        DiscoveryError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
        Kind kind_;
    };

    // In layer order: combined caches, or key caches when `vCacheKeys` is present.
    std::vector<std::string> cacheKeys;
    std::optional<std::vector<std::string>> vCacheKeys;
    std::vector<std::string> positionKeys;
    std::optional<std::string> transformerOut;
    std::optional<std::string> eosLogit;

    // `modelName` only names the model in errors. Throws DiscoveryError.
    static PocketTtsLayerKeys discover(const platform::ml::ModelDescription& model, ModelKind kind, int expectedLayers,
                                       const std::string& modelName);
    static PocketTtsLayerKeys aneKeys(int layers, ModelKind kind);

    // The number formed by the name's trailing numeric characters, when they are ASCII digits that fit.
    static std::optional<int64_t> trailingNumber(std::string_view name);
    // Names in ascending order of `number` (absent numbers last), ties by name.
    template <class Number>
    static void sortByNumber(std::vector<std::string>& names, Number number);

    bool operator==(const PocketTtsLayerKeys&) const = default;
};

}  // namespace vocalith

#include <algorithm>
#include <limits>

namespace vocalith {

template <class Number>
void PocketTtsLayerKeys::sortByNumber(std::vector<std::string>& names, Number number) {
    const auto key = [&](const std::string& name) {
        return std::pair(number(name).value_or(std::numeric_limits<int64_t>::max()), name);
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
}

}  // namespace vocalith
