#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/ModelState.hpp"
#include "Platform/ML/PredictionOptions.hpp"

namespace platform::ml {

// A loaded model. Bundles (`<Name>.mlmodelc/` with model.pt and model.json) load as TorchScript programs
// run on the CPU; FunctionModel runs a C++ function instead. A Model never changes after loading, and
// predictions may run on one Model from several threads at once.
class Model {
  public:
    virtual ~Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Loads a compiled bundle; throws ModelError (invalidBundle, backendUnavailable, io).
    static std::shared_ptr<Model> load(const std::filesystem::path& bundleFolder,
                                       const ModelConfiguration& configuration = {});
    // Checks a compiled bundle's files as load does before it runs anything (the description, and the
    // program's archive with every entry in it), without loading the program: cheap enough to ask of every
    // model on disk. Throws the ModelError load would (invalidBundle, io); what only loading the program
    // shows (the values it holds) is not checked.
    static void checkBundle(const std::filesystem::path& bundleFolder);
    // Checks a package (a folder holding the same two files) and copies it to `destination`, replacing
    // what was there only once the copy is complete. Returns `destination`.
    static std::filesystem::path compileModel(const std::filesystem::path& packagePath,
                                              const std::filesystem::path& destination);

    const ModelDescription& description() const { return description_; }
    const ModelConfiguration& configuration() const { return configuration_; }

    // Checks the inputs against the description (ModelError invalidInput names the feature) and runs the
    // model. Outputs arrive in the declared data types; backed outputs are written into their backings.
    FeatureProvider prediction(const FeatureProvider& inputs, const PredictionOptions& options = {}) const;
    // The same for a stateful model: `state` is read and then updated with the model's new state.
    FeatureProvider prediction(const FeatureProvider& inputs, ModelState& state,
                               const PredictionOptions& options = {}) const;
    // Zero-filled state arrays for every state of the description.
    ModelState makeState() const;
    // The most entries of a batch axis worth stacking into one prediction, or none for no limit. Callers
    // that stack entries for speed keep their batches but run them in calls of at most this many.
    virtual std::optional<int64_t> preferredBatchLimit() const { return std::nullopt; }

  protected:
    Model(ModelDescription description, ModelConfiguration configuration);
    // Runs the model on inputs already checked; `state` is null for a stateless call.
    virtual FeatureProvider run(const FeatureProvider& inputs, ModelState* state,
                                const PredictionOptions& options) const = 0;
    // The state arrays, in description order, for implementations.
    static const MultiArray& stateArray(const ModelState& state, std::string_view name);

  private:
    void checkInputs(const FeatureProvider& inputs) const;
    void checkState(const ModelState* state) const;

    ModelDescription description_;
    ModelConfiguration configuration_;
};

}  // namespace platform::ml
