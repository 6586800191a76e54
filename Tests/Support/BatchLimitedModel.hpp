#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/ML/Model.hpp"

namespace quillet::test {

// Another model behind a preferred batch limit, as a backend that gains nothing from stacked entries
// declares one; predictions go to the wrapped model unchanged.
class BatchLimitedModel final : public platform::ml::Model {
public:
    BatchLimitedModel(std::shared_ptr<platform::ml::Model> model, int64_t limit)
        : Model(model->description(), model->configuration()), model_(std::move(model)), limit_(limit) {}

    std::optional<int64_t> preferredBatchLimit() const override { return limit_; }

protected:
    platform::ml::FeatureProvider run(const platform::ml::FeatureProvider& inputs, platform::ml::ModelState* state,
                                      const platform::ml::PredictionOptions& options) const override {
        return state ? model_->prediction(inputs, *state, options) : model_->prediction(inputs, options);
    }

private:
    std::shared_ptr<platform::ml::Model> model_;
    int64_t limit_;
};

}  // namespace quillet::test
