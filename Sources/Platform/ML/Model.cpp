/*
 * Implements the checks every model call goes through and delegates loading to TorchModel. Both
 * prediction overloads check the inputs, then the state, then call the subclass's run. So run sees
 * only inputs of the declared type and an allowed shape and, for stateful models, a state matching
 * the description. makeState builds that state from the described arrays, and stateArray reads it
 * back by name.
 */
#include "Platform/ML/Model.hpp"

#include "Platform/ML/BundleFiles.hpp"
#include "Platform/ML/TorchModel.hpp"

namespace platform::ml {

namespace {

[[noreturn]] void invalidInput(const std::string& message) {
    throw ModelError(ModelError::Kind::invalidInput, message);
}

}  // namespace

Model::Model(ModelDescription description, ModelConfiguration configuration)
    : description_(std::move(description)), configuration_(std::move(configuration)) {}

std::shared_ptr<Model> Model::load(const std::filesystem::path& bundleFolder,
                                   const ModelConfiguration& configuration) {
    return detail::TorchModel::load(bundleFolder, configuration);
}

void Model::checkBundle(const std::filesystem::path& bundleFolder) {
    detail::TorchModel::checkedDescription(bundleFolder);
}

// Fails before touching the destination if the package does not load; the copy then goes through a
// staging folder, so the destination is replaced only by a complete copy.
std::filesystem::path Model::compileModel(const std::filesystem::path& packagePath,
                                          const std::filesystem::path& destination) {
    // Loading the package proves that its description and program agree before anything is copied.
    detail::TorchModel::load(packagePath, {});
    detail::installFolderCopy(packagePath, destination);
    return destination;
}

void Model::checkInputs(const FeatureProvider& inputs) const {
    const auto& features = inputs.features();
    // Only declared inputs are checked, and extra features are ignored. Unlike outputs, inputs are
    // never converted: the data type must match exactly.
    for (const auto& expected : description_.inputs) {
        const auto found = features.find(expected.name);
        if (found == features.end()) invalidInput("input '" + expected.name + "' is missing");
        const MultiArray array = found->second.multiArrayValue();
        if (!array) invalidInput("input '" + expected.name + "' is not a multi-array");
        if (array.dataType() != expected.dataType) {
            invalidInput("input '" + expected.name + "' has data type " +
                         std::string(dataTypeName(array.dataType())) + " but the model expects " +
                         std::string(dataTypeName(expected.dataType)));
        }
        if (!expected.allowsShape(array.shape())) {
            invalidInput("input '" + expected.name + "' has shape " + describeShape(array.shape()) +
                         " but the model accepts " + expected.describeAllowedShapes());
        }
    }
}

void Model::checkState(const ModelState* state) const {
    // A stateless call is refused only when the model declares states; the message names the first
    // of them.
    if (!state) {
        if (!description_.states.empty()) {
            invalidInput("the model keeps state '" + description_.states.front().name +
                         "': predict with a state made by makeState()");
        }
        return;
    }
    for (const auto& expected : description_.states) {
        const auto found = state->arrays_.find(expected.name);
        // Each declared state needs a non-empty array of the exact type and shape; extra arrays in
        // the state are not checked.
        if (found == state->arrays_.end() || !found->second ||
            found->second.dataType() != expected.dataType || found->second.shape() != expected.shape) {
            invalidInput("state '" + expected.name +
                         "' does not match the model: use a state made by makeState()");
        }
    }
}

FeatureProvider Model::prediction(const FeatureProvider& inputs, const PredictionOptions& options) const {
    checkInputs(inputs);
    // Passing null here refuses a stateful model called without a state.
    checkState(nullptr);
    return run(inputs, nullptr, options);
}

FeatureProvider Model::prediction(const FeatureProvider& inputs, ModelState& state,
                                  const PredictionOptions& options) const {
    checkInputs(inputs);
    checkState(&state);
    return run(inputs, &state, options);
}

ModelState Model::makeState() const {
    std::map<std::string, MultiArray, std::less<>> arrays;
    for (const auto& state : description_.states)
        arrays.emplace(state.name, MultiArray(state.shape, state.dataType));
    return ModelState(std::move(arrays));
}

// Returns a reference into the state, valid while that state lives; a missing name throws
// invalidInput.
const MultiArray& Model::stateArray(const ModelState& state, std::string_view name) {
    const auto found = state.arrays_.find(name);
    if (found == state.arrays_.end()) invalidInput("state '" + std::string(name) + "' is missing");
    return found->second;
}

}  // namespace platform::ml
