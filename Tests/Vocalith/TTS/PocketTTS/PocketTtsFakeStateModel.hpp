#pragma once

// A stand-in for the stateful model's two functions with their real features and state layout.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateModels.hpp"

namespace quillet::test::pocket_fake {

namespace ml = platform::ml;

// The stateful model's two functions over one state layout. "prefill" marks each row it fills with the
// row's first conditioning value (in k_cache0 and, negated, v_cache0) and reports the new position;
// "generate" gives latent = sequence + noise + position and an end-of-speech logit of 0 from `eosAt` on.
struct FakeStateModel {
    int layers = 2;
    ml::DataType stateType = ml::DataType::float16;
    bool dropEos = false;
    float eosAt = 1e9f;
    std::shared_ptr<std::vector<int>> prefillRows = std::make_shared<std::vector<int>>();
    // Sessions on several threads share one model, as they do with the real one.
    std::shared_ptr<std::mutex> prefillRowsLock = std::make_shared<std::mutex>();

    ml::ModelDescription description(bool generate) const {
        ml::ModelDescription d;
        const auto f = [](std::string name, ml::Shape shape) { return ml::FeatureDescription{std::move(name), ml::DataType::float32, std::move(shape), {}, {}}; };
        if (generate) {
            d.inputs = {f("sequence", {1, 1, 32}), f("latent_init", {1, 32}), f("position", {1})};
            d.outputs = {f("latent_final", {1, 32})};
            if (!dropEos) d.outputs.push_back(f("is_eos", {1, 1}));
        } else {
            d.inputs = {f("conditioning", {1, 256, 1024}), f("valid_len", {1}), f("position", {1})};
            d.outputs = {f("new_position", {1})};
        }
        for (int i = 0; i < layers; ++i)
            for (const char* kind : {"k_cache", "v_cache"})
                d.states.push_back({kind + std::to_string(i), stateType, {1, 512, 16, 64}, {}, {}});
        return d;
    }

    vocalith::PocketTtsStateModels make() const { return {model(false), model(true)}; }

    std::shared_ptr<ml::Model> model(bool generateFunction) const {
        const FakeStateModel self = *this;
        if (!generateFunction) return ml::FunctionModel::make(description(false), [self](const ml::FeatureProvider& in, ml::ModelState* state) {
            const auto rows = static_cast<int>(in.multiArray("valid_len").value(0));
            const auto position = static_cast<int64_t>(in.multiArray("position").value(0));
            {
                std::lock_guard lock(*self.prefillRowsLock);
                self.prefillRows->push_back(rows);
            }
            const auto conditioning = in.multiArray("conditioning");
            for (int t = 0; t < rows; ++t) {
                state->array("k_cache0").setValue((position + t) * 1024, conditioning.value(int64_t(t) * 1024));
                state->array("v_cache0").setValue((position + t) * 1024, -conditioning.value(int64_t(t) * 1024));
            }
            ml::MultiArray next({1}, ml::DataType::float32);
            next.setValue(0, static_cast<double>(position + rows));
            return ml::FeatureProvider{{"new_position", next}};
        });
        return ml::FunctionModel::make(description(true), [self](const ml::FeatureProvider& in, ml::ModelState* state) {
            const double position = in.multiArray("position").value(0);
            ml::MultiArray latent({1, 32}, ml::DataType::float32);
            for (int64_t k = 0; k < 32; ++k)
                latent.setValue(k, in.multiArray("sequence").value(k) + in.multiArray("latent_init").value(k) + position);
            state->array("k_cache1").setValue(static_cast<int64_t>(position) * 1024, 7.0);
            ml::FeatureProvider::Dictionary out{{"latent_final", latent}};
            ml::MultiArray eos({1, 1}, ml::DataType::float32);
            eos.setValue(0, position >= self.eosAt ? 0.0 : -10.0);
            if (!self.dropEos) out.emplace("is_eos", eos);
            return ml::FeatureProvider(std::move(out));
        });
    }
};

}  // namespace quillet::test::pocket_fake
