#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/DataType.hpp"

namespace platform::ml {

// A model's inputs, outputs and states. A bundle stores it as model.json:
//
//   {
//     "inputs":  [{"name": "audio", "dataType": "float32", "shape": [1, 16000],
//                  "enumeratedShapes": [[1, 16000], [1, 32000]]}],
//     "outputs": [{"name": "logits", "dataType": "float16", "shape": [1, 100, 8],
//                  "shapeRange": [[1, 1], [1, null], [8, 8]]}],
//     "states":  [{"name": "cache", "dataType": "float32", "shape": [2, 64]}],
//     "metadata": {"version": "1"},
//     "functions": ["forward"]
//   }
//
// "dataType" is one of float16, float32, float64, int32. "shape" is the nominal shape. A feature accepts
// exactly that shape unless it lists "enumeratedShapes" (any one of them) or "shapeRange" (per dimension
// [lower, upper], null for no upper bound). States go into the program with the inputs and come back with
// the outputs, under their own names. "metadata" (strings) and "functions" (methods of model.pt that take
// and return Dict[str, Tensor]; the first is the default, "forward" when absent) may be left out.
struct FeatureDescription {
    struct DimensionRange {
        int64_t lower = 0;
        std::optional<int64_t> upper;  // none: unbounded
        bool operator==(const DimensionRange&) const = default;
    };

    std::string name;
    DataType dataType = DataType::float32;
    Shape shape;
    std::vector<Shape> enumeratedShapes;
    std::vector<DimensionRange> shapeRange;

    bool allowsShape(std::span<const int64_t> shape) const;
    // The accepted shapes in words, for error messages.
    std::string describeAllowedShapes() const;
    bool operator==(const FeatureDescription&) const = default;
};

struct ModelDescription {
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
    std::vector<FeatureDescription> states;
    std::map<std::string, std::string> metadata;
    std::vector<std::string> functionNames;

    const FeatureDescription* input(std::string_view name) const;
    const FeatureDescription* output(std::string_view name) const;
    const FeatureDescription* state(std::string_view name) const;

    // Parses and checks model.json text; throws ModelError (invalidBundle) naming what is wrong.
    static ModelDescription fromJson(std::string_view text);
    std::string toJson() const;
    // Throws ModelError (invalidBundle) when names are empty or repeated, or shapes or ranges are invalid.
    void validate() const;

    bool operator==(const ModelDescription&) const = default;
};

std::string describeShape(std::span<const int64_t> shape);

}  // namespace platform::ml
