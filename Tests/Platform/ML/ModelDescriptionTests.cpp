/*
 * Tests ModelDescription, the record of a model's inputs, outputs, states, metadata and function
 * names. toJson and fromJson must round-trip to an equal description; a feature's allowsShape
 * follows its one shape, its enumerated shapes or its per-dimension ranges; and fromJson must
 * refuse malformed JSON with a ModelError of kind invalidBundle whose message names the offending
 * field or value.
 */
#include <gtest/gtest.h>

#include "Platform/ML/ModelDescription.hpp"
#include "Platform/ML/ModelError.hpp"

using platform::ml::DataType;
using platform::ml::FeatureDescription;
using platform::ml::ModelDescription;
using platform::ml::ModelError;
using platform::ml::Shape;

TEST(ModelDescription, RoundTripsThroughJson) {
    ModelDescription description;
    // A feature lists name, type and default shape, then enumerated shapes, then one range per
    // dimension whose upper bound may be nullopt for no bound.
    description.inputs.push_back({"audio", DataType::float32, {1, 160}, {{1, 160}, {1, 320}}, {}});
    description.outputs.push_back({"logits", DataType::float16, {1, 10, 8}, {}, {{1, 1}, {1, std::nullopt}, {8, 8}}});
    description.states.push_back({"cache", DataType::int32, {2, 4}, {}, {}});
    description.metadata = {{"version", "3"}};
    description.functionNames = {"main", "prefill"};
    EXPECT_EQ(ModelDescription::fromJson(description.toJson()), description);
}

TEST(ModelDescription, ShapeConstraints) {
    const FeatureDescription fixed{"x", DataType::float32, {1, 4}, {}, {}};
    const FeatureDescription enumerated{"x", DataType::float32, {1, 4}, {{1, 4}, {1, 8}}, {}};
    // Ranges {1, 1} and {2, unbounded} fix the first dimension at 1 and need the second to be at
    // least 2, so [1, 100000] passes while [1, 1], [2, 4] and the three-dimensional [1, 4, 1]
    // fail.
    const FeatureDescription ranged{"x", DataType::float32, {1, 4}, {}, {{1, 1}, {2, std::nullopt}}};
    const struct {
        const FeatureDescription* feature;
        Shape shape;
        bool allowed;
    } cases[] = {
        {&fixed, {1, 4}, true},       {&fixed, {1, 5}, false},          {&fixed, {4}, false},
        {&enumerated, {1, 8}, true},  {&enumerated, {1, 6}, false},     {&ranged, {1, 2}, true},
        {&ranged, {1, 100000}, true}, {&ranged, {1, 1}, false},         {&ranged, {2, 4}, false},
        {&ranged, {1, 4, 1}, false},
    };
    // describeAllowedShapes is printed on failure, so a mismatch shows what the feature accepts.
    for (const auto& c : cases) {
        EXPECT_EQ(c.feature->allowsShape(c.shape), c.allowed) << c.feature->describeAllowedShapes();
    }
}

TEST(ModelDescription, RejectsMalformedJsonNamingTheField) {
    const struct {
        const char* json;
        // A substring of the message, not the whole of it: the field's path or the bad value, so
        // the wording around it may change.
        const char* mentions;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "must hold an object"},
        {R"({"outputs": []})", "\"inputs\" is missing"},
        {R"({"inputs": [{"dataType": "float32", "shape": [1]}], "outputs": []})", "inputs[0].name"},
        {R"({"inputs": [{"name": "x", "dataType": "bfloat16", "shape": [1]}], "outputs": []})", "bfloat16"},
        {R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [1, "2"]}], "outputs": []})", "inputs[0].shape"},
        {R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [-1]}], "outputs": []})", "negative"},
        {R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [1], "shapeRange": [[2, 1]]}], "outputs": []})",
         "shapeRange"},
        {R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [1, 1], "shapeRange": [[1, 1]]}], "outputs": []})",
         "shapeRange"},
        {R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [1]}],
             "states": [{"name": "x", "dataType": "float32", "shape": [1]}], "outputs": []})",
         "\"x\" is used twice"},
        // Shapes no model has: damage, and element counts that overflow what is computed from them.
        {R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [1, 4294967296, 4294967296]}], "outputs": []})",
         "dimension larger than 2147483647"},
        {R"({"inputs": [], "outputs": [{"name": "y", "dataType": "float32", "shape": [1, 1099511627776, 1048576]}]})",
         "dimension larger than"},
        {R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [65536, 65536, 2]}], "outputs": []})",
         "more than 2147483648 elements"},
        {R"({"inputs": [{"name": "x", "dataType": "float32", "shape": [1, 1],
                         "shapeRange": [[1, 1], [1, 4611686018427387904]]}], "outputs": []})",
         "bound larger than"},
        {R"({"inputs": [], "outputs": [], "metadata": {"n": 1}})", "metadata \"n\""},
        {R"({"inputs": [], "outputs": [], "functions": "forward"})", "functions"},
    };
    // Acceptance is itself a failure; a refusal must be invalidBundle with the fragment somewhere
    // in what().
    for (const auto& c : cases) {
        try {
            ModelDescription::fromJson(c.json);
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const ModelError& error) {
            EXPECT_EQ(error.kind(), ModelError::Kind::invalidBundle);
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
        }
    }
}
