#pragma once

#include <functional>
#include <memory>

#include "Platform/ML/Model.hpp"

namespace platform::ml {

// A model whose prediction is a C++ function, for tests that script a model's outputs. Inputs are
// checked against the description as for any model; returned arrays are converted to the declared data
// types and copied into output backings. The function may run on several threads at once.
class FunctionModel final : public Model {
public:
    // `state` is null for a stateless call; the function updates the state arrays in place.
    using Function = std::function<FeatureProvider(const FeatureProvider& inputs, ModelState* state)>;

    FunctionModel(ModelDescription description, Function function, ModelConfiguration configuration = {});
    static std::shared_ptr<FunctionModel> make(ModelDescription description, Function function,
                                               ModelConfiguration configuration = {});

protected:
    FeatureProvider run(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options) const override;

private:
    Function function_;
};

}  // namespace platform::ml
