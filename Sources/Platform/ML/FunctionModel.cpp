/*
 * Runs a scripted C++ function as a model's prediction and makes its results look like a real
 * model's. Each declared output must be present, arrays are shape-checked and converted to the
 * declared type, and arrays that have an output backing are copied into it. Model::prediction has
 * already checked the inputs and state before run is called.
 */
#include "Platform/ML/FunctionModel.hpp"

#include <algorithm>

namespace platform::ml {

namespace {
[[noreturn]] void invalidOutput(const std::string& message) { throw ModelError(ModelError::Kind::invalidOutput, message); }
}  // namespace

FunctionModel::FunctionModel(ModelDescription description, Function function, ModelConfiguration configuration)
    : Model(std::move(description), std::move(configuration)), function_(std::move(function)) {
    // Checks the stored copy, since the parameter has already been moved into the base.
    this->description().validate();
}

std::shared_ptr<FunctionModel> FunctionModel::make(ModelDescription description, Function function,
                                                   ModelConfiguration configuration) {
    return std::make_shared<FunctionModel>(std::move(description), std::move(function), std::move(configuration));
}

FeatureProvider FunctionModel::run(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options) const {
    const FeatureProvider results = function_(inputs, state);
    FeatureProvider::Dictionary outputs = results.features();
    for (const auto& feature : description().outputs) {
        const auto found = outputs.find(feature.name);
        if (found == outputs.end()) invalidOutput("the model did not produce output '" + feature.name + "'");
        MultiArray array = found->second.multiArrayValue();
        // Outputs that are not arrays skip the shape and type checks; outputs missing from the
        // description pass through unchecked.
        if (!array) continue;
        if (!feature.allowsShape(array.shape())) {
            invalidOutput("output '" + feature.name + "' has shape " + describeShape(array.shape()) +
                          " but the description allows " + feature.describeAllowedShapes());
        }
        if (array.dataType() != feature.dataType) found->second = array.converted(feature.dataType);
    }
    for (const auto& [name, backing] : options.outputBackings()) {
        const auto found = outputs.find(name);
        if (found == outputs.end()) continue;
        const MultiArray array = found->second.multiArrayValue();
        // Nothing to copy when the output is not an array or already is the backing array.
        if (!array || array.isSameArray(backing)) continue;
        if (array.shape() != backing.shape()) {
            invalidOutput("output '" + name + "' has shape " + describeShape(array.shape()) +
                          " but its backing has shape " + describeShape(backing.shape()));
        }
        MultiArray::copy(array, backing);
        // The caller gets the backing itself as the output.
        found->second = backing;
    }
    return FeatureProvider(std::move(outputs));
}

}  // namespace platform::ml
