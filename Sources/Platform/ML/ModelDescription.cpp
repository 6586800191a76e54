/*
 * Turns model.json text into a ModelDescription, writes one back as JSON, and answers which shapes
 * a feature accepts. fromJson works in two passes. parseFeatures, parseFeature and parseShape
 * check only the JSON's structure and types. validate then checks the values: empty or repeated
 * names, negative or oversized dimensions, and bad ranges. Every failure goes through invalid as a
 * ModelError of kind invalidBundle, with a message naming the path, such as "model.json:
 * inputs[0].shape". toJson leaves out the optional lists when they are empty, and fromJson reads a
 * missing optional list back as empty.
 */
#include "Platform/ML/ModelDescription.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "Platform/ML/ModelError.hpp"

namespace platform::ml {

using nlohmann::json;

namespace {

// validateFeature checks this limit again on shapes built in code, but its message writes the
// number 32 itself, so a change here must be made there too.
constexpr std::size_t kMaxRank = 32;
// No dimension of a model on this platform comes near these; larger ones are damage, and an element
// count past them would overflow the sizes computed from it.
constexpr int64_t kMaxDimension = (int64_t{1} << 31) - 1;
// This is one more than kMaxDimension, so a single dimension can never pass the element check on
// its own while failing the dimension check.
constexpr int64_t kMaxElements = int64_t{1} << 31;

// Marked noreturn so that callers can continue straight after a failed check without an else
// branch.
[[noreturn]] void invalid(const std::string& what) { throw ModelError(ModelError::Kind::invalidBundle, what); }

// Checks only that the value is a list of JSON integers of rank at most kMaxRank. Negative or huge
// values pass here and are rejected later in validateFeature.
Shape parseShape(const json& value, const std::string& where) {
    if (!value.is_array()) invalid(where + " must be a list of whole numbers");
    if (value.size() > kMaxRank) invalid(where + " has more than " + std::to_string(kMaxRank) + " dimensions");
    Shape shape;
    for (const auto& dim : value) {
        if (!dim.is_number_integer()) invalid(where + " must be a list of whole numbers");
        shape.push_back(dim.get<int64_t>());
    }
    return shape;
}

// "name", "dataType" and "shape" are required; "enumeratedShapes" and "shapeRange" are optional,
// and any other key is ignored. An empty name gets through here and is caught by validate.
FeatureDescription parseFeature(const json& value, const std::string& where) {
    if (!value.is_object()) invalid(where + " must be an object");
    FeatureDescription feature;
    const auto name = value.find("name");
    if (name == value.end() || !name->is_string()) invalid(where + ".name is missing");
    feature.name = name->get<std::string>();
    const auto type = value.find("dataType");
    if (type == value.end() || !type->is_string()) invalid(where + ".dataType is missing");
    const auto dataType = dataTypeFromName(type->get<std::string>());
    if (!dataType) invalid(where + ".dataType \"" + type->get<std::string>() + "\" is not a known data type");
    feature.dataType = *dataType;
    const auto shape = value.find("shape");
    if (shape == value.end()) invalid(where + ".shape is missing");
    feature.shape = parseShape(*shape, where + ".shape");
    if (const auto shapes = value.find("enumeratedShapes"); shapes != value.end()) {
        if (!shapes->is_array()) invalid(where + ".enumeratedShapes must be a list of shapes");
        for (std::size_t i = 0; i < shapes->size(); ++i) {
            feature.enumeratedShapes.push_back(
                parseShape((*shapes)[i], where + ".enumeratedShapes[" + std::to_string(i) + "]"));
        }
    }
    // Each entry is [lower, upper]; a JSON null upper leaves `upper` unset, which means no bound.
    // Whether the bounds are ordered or in range is left to validateFeature.
    if (const auto ranges = value.find("shapeRange"); ranges != value.end()) {
        if (!ranges->is_array()) invalid(where + ".shapeRange must be a list of [lower, upper] pairs");
        for (std::size_t i = 0; i < ranges->size(); ++i) {
            const json& pair = (*ranges)[i];
            const std::string at = where + ".shapeRange[" + std::to_string(i) + "]";
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
                !(pair[1].is_number_integer() || pair[1].is_null())) {
                invalid(at + " must be [lower, upper] with whole numbers (upper may be null)");
            }
            FeatureDescription::DimensionRange range;
            range.lower = pair[0].get<int64_t>();
            if (!pair[1].is_null()) range.upper = pair[1].get<int64_t>();
            feature.shapeRange.push_back(range);
        }
    }
    return feature;
}

// A missing required key throws, while a missing optional key yields an empty list. A key that is
// present but not a list throws in both cases.
std::vector<FeatureDescription> parseFeatures(const json& root, const char* key, bool required) {
    std::vector<FeatureDescription> features;
    const auto list = root.find(key);
    if (list == root.end()) {
        if (required) invalid(std::string("model.json: \"") + key + "\" is missing");
        return features;
    }
    if (!list->is_array()) invalid(std::string("model.json: \"") + key + "\" must be a list");
    for (std::size_t i = 0; i < list->size(); ++i) {
        features.push_back(parseFeature((*list)[i], std::string("model.json: ") + key + "[" + std::to_string(i) + "]"));
    }
    return features;
}

json shapeJson(const Shape& shape) { return json(shape); }

// The optional lists are written only when they are non-empty, matching what parseFeature accepts
// as absent.
json featureJson(const FeatureDescription& feature) {
    json value = {{"name", feature.name}, {"dataType", dataTypeName(feature.dataType)}, {"shape", shapeJson(feature.shape)}};
    if (!feature.enumeratedShapes.empty()) {
        json shapes = json::array();
        for (const auto& shape : feature.enumeratedShapes) shapes.push_back(shapeJson(shape));
        value["enumeratedShapes"] = shapes;
    }
    if (!feature.shapeRange.empty()) {
        json ranges = json::array();
        for (const auto& range : feature.shapeRange) {
            ranges.push_back(json::array({range.lower, range.upper ? json(*range.upper) : json(nullptr)}));
        }
        value["shapeRange"] = ranges;
    }
    return value;
}

// A linear search that returns the first feature with the name, or null. The pointer refers into
// the vector and lasts only while that vector is left unchanged.
const FeatureDescription* findFeature(const std::vector<FeatureDescription>& features, std::string_view name) {
    for (const auto& feature : features) {
        if (feature.name == name) return &feature;
    }
    return nullptr;
}

// Checks ranks, dimensions and element counts for the nominal and enumerated shapes. For
// shapeRange it checks the rank against the nominal shape and that each bound lies in [0,
// kMaxDimension]. It does not check that the nominal shape lies inside its range.
void validateFeature(const FeatureDescription& feature, const std::string& where) {
    if (feature.name.empty()) invalid(where + " has an empty name");
    const auto checkShape = [&](const Shape& shape, const std::string& what) {
        if (shape.size() > kMaxRank) invalid(where + " " + what + " has more than 32 dimensions");
        int64_t elements = 1;
        for (int64_t dim : shape) {
            if (dim < 0) invalid(where + " " + what + " " + describeShape(shape) + " has a negative dimension");
            if (dim > kMaxDimension) {
                invalid(where + " " + what + " " + describeShape(shape) + " has a dimension larger than " +
                        std::to_string(kMaxDimension));
            }
            // The check divides instead of multiplying so that it cannot overflow. For [32768,
            // 65536], 32768 > 2^31/65536 = 32768 is false, so exactly 2^31 elements pass; for
            // [65536, 65536], 65536 > 32768 throws. Once a zero dimension is seen, elements stays
            // 0, so the dimensions after it face only the kMaxDimension check.
            if (dim != 0 && elements > kMaxElements / dim) {
                invalid(where + " " + what + " " + describeShape(shape) + " holds more than " +
                        std::to_string(kMaxElements) + " elements");
            }
            elements = dim == 0 ? 0 : elements * dim;
        }
    };
    checkShape(feature.shape, "shape");
    for (const auto& shape : feature.enumeratedShapes) checkShape(shape, "enumerated shape");
    // A shapeRange must have one range per dimension of the nominal shape.
    if (!feature.shapeRange.empty()) {
        if (feature.shapeRange.size() != feature.shape.size()) {
            invalid(where + " shapeRange has " + std::to_string(feature.shapeRange.size()) +
                    " dimensions but its shape has " + std::to_string(feature.shape.size()));
        }
        for (const auto& range : feature.shapeRange) {
            if (range.lower < 0 || (range.upper && *range.upper < range.lower)) {
                invalid(where + " shapeRange holds an empty or negative range");
            }
            if (range.lower > kMaxDimension || (range.upper && *range.upper > kMaxDimension)) {
                invalid(where + " shapeRange holds a bound larger than " + std::to_string(kMaxDimension));
            }
        }
    }
}

}  // namespace

// Gives for example "[1, 16000]", and "[]" for rank 0.
std::string describeShape(std::span<const int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Enumerated shapes take precedence: when both lists are present, shapeRange is ignored. Rank
// always has to match, because the four-iterator std::equal compares lengths too. With ranges
// [[1,1],[1,null],[8,8]], [1,250,8] is accepted, while [1,0,8] and [1,8] are rejected.
bool FeatureDescription::allowsShape(std::span<const int64_t> candidate) const {
    if (!enumeratedShapes.empty()) {
        return std::any_of(enumeratedShapes.begin(), enumeratedShapes.end(), [&](const Shape& allowed) {
            return std::equal(allowed.begin(), allowed.end(), candidate.begin(), candidate.end());
        });
    }
    if (!shapeRange.empty()) {
        if (candidate.size() != shapeRange.size()) return false;
        for (std::size_t i = 0; i < candidate.size(); ++i) {
            if (candidate[i] < shapeRange[i].lower) return false;
            if (shapeRange[i].upper && candidate[i] > *shapeRange[i].upper) return false;
        }
        return true;
    }
    return std::equal(shape.begin(), shape.end(), candidate.begin(), candidate.end());
}

// Gives for example "one of [1, 16000], [1, 32000]", or "[1...1, 1..., 8...8]" for ranges, where
// an open upper bound has nothing after the dots.
std::string FeatureDescription::describeAllowedShapes() const {
    if (!enumeratedShapes.empty()) {
        std::string text = "one of ";
        for (std::size_t i = 0; i < enumeratedShapes.size(); ++i) {
            text += (i ? ", " : "") + describeShape(enumeratedShapes[i]);
        }
        return text;
    }
    if (!shapeRange.empty()) {
        std::string text = "[";
        for (std::size_t i = 0; i < shapeRange.size(); ++i) {
            text += (i ? ", " : "") + std::to_string(shapeRange[i].lower) + "..." +
                    (shapeRange[i].upper ? std::to_string(*shapeRange[i].upper) : std::string());
        }
        return text + "]";
    }
    return describeShape(shape);
}

// Each lookup returns null when no feature of that kind has the name.
const FeatureDescription* ModelDescription::input(std::string_view name) const { return findFeature(inputs, name); }
const FeatureDescription* ModelDescription::output(std::string_view name) const { return findFeature(outputs, name); }
const FeatureDescription* ModelDescription::state(std::string_view name) const { return findFeature(states, name); }

// With allow_exceptions set to false, bad JSON comes back as a discarded value instead of a parse
// exception, so it can be reported as a ModelError like every other failure.
ModelDescription ModelDescription::fromJson(std::string_view text) {
    const json root = json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded()) invalid("model.json is not valid JSON");
    if (!root.is_object()) invalid("model.json must hold an object");
    ModelDescription description;
    description.inputs = parseFeatures(root, "inputs", true);
    description.outputs = parseFeatures(root, "outputs", true);
    description.states = parseFeatures(root, "states", false);
    // Metadata values must be strings. A repeated key in the JSON object gives one entry.
    if (const auto metadata = root.find("metadata"); metadata != root.end()) {
        if (!metadata->is_object()) invalid("model.json: \"metadata\" must be an object");
        for (const auto& [key, value] : metadata->items()) {
            if (!value.is_string()) invalid("model.json: metadata \"" + key + "\" must be a string");
            description.metadata[key] = value.get<std::string>();
        }
    }
    // Only the types are checked here; empty and repeated function names are rejected in validate.
    if (const auto functions = root.find("functions"); functions != root.end()) {
        if (!functions->is_array()) invalid("model.json: \"functions\" must be a list of names");
        for (const auto& name : *functions) {
            if (!name.is_string()) invalid("model.json: \"functions\" must be a list of names");
            description.functionNames.push_back(name.get<std::string>());
        }
    }
    // This runs after all parsing, so a message about types is always reported before one about
    // values.
    description.validate();
    return description;
}

// inputs and outputs are always written, even when empty, because fromJson requires them. states
// is written only when it has entries. The output is indented by two spaces and ends with a
// newline.
std::string ModelDescription::toJson() const {
    json root = json::object();
    for (const auto& [key, list] : {std::pair{"inputs", &inputs}, std::pair{"outputs", &outputs}, std::pair{"states", &states}}) {
        json features = json::array();
        for (const auto& feature : *list) features.push_back(featureJson(feature));
        if (!features.empty() || std::string_view(key) != "states") root[key] = features;
    }
    if (!metadata.empty()) root["metadata"] = metadata;
    if (!functionNames.empty()) root["functions"] = functionNames;
    return root.dump(2) + "\n";
}

// Inputs share one name set with states, and outputs share another with states. An input and an
// output may therefore both be named "x", but a state "x" next to an input or an output "x"
// throws. The sets hold views into the features' own strings, which stay valid for the whole call.
void ModelDescription::validate() const {
    // Inputs and states share the program's input dictionary, outputs and states its output dictionary.
    std::set<std::string_view> inputNames;
    std::set<std::string_view> outputNames;
    const auto check = [&](const std::vector<FeatureDescription>& features, const char* kind, bool in, bool out) {
        for (std::size_t i = 0; i < features.size(); ++i) {
            const auto& feature = features[i];
            validateFeature(feature, std::string("model.json: ") + kind + "[" + std::to_string(i) + "]");
            if ((in && !inputNames.insert(feature.name).second) || (out && !outputNames.insert(feature.name).second)) {
                invalid("model.json: the name \"" + feature.name + "\" is used twice");
            }
        }
    };
    check(inputs, "inputs", true, false);
    check(outputs, "outputs", false, true);
    check(states, "states", true, true);
    // Each function name must be non-empty and listed once; nothing is checked against model.pt
    // here.
    std::set<std::string_view> functions;
    for (const auto& name : functionNames) {
        if (name.empty()) invalid("model.json: a function name is empty");
        if (!functions.insert(name).second) invalid("model.json: the function \"" + name + "\" is listed twice");
    }
}

}  // namespace platform::ml
