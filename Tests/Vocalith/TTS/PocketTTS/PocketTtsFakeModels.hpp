#pragma once

// Stand-ins for the PocketTts models with their real feature names and shapes. The transformers write a
// marker into each cache row they fill (the first value of the token, negated in the value half), so a
// test can read back what was conditioned in which order; every call is recorded.

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"

namespace quillet::test {

namespace pocket_fake {

namespace ml = platform::ml;

inline ml::FeatureDescription feature(std::string name, ml::Shape shape, ml::DataType type = ml::DataType::float32) {
    return ml::FeatureDescription{std::move(name), type, std::move(shape), {}, {}};
}

struct Calls {
    std::mutex mutex;
    std::vector<ml::FeatureProvider> inputs;
    void record(const ml::FeatureProvider& provider) {
        std::lock_guard lock(mutex);
        inputs.push_back(provider);
    }
    // The inputs without the features `omit` names: a transformer's caches are megabytes a call, and a log
    // that kept them would keep every step's cache alive for as long as the model lives.
    template <class Omit>
    void record(const ml::FeatureProvider& provider, const Omit& omit) {
        ml::FeatureProvider::Dictionary kept;
        for (const auto& [name, value] : provider.features())
            if (!omit(name)) kept.emplace(name, value);
        record(ml::FeatureProvider(std::move(kept)));
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return inputs.size();
    }

    // When set, every distinct first-layer cache array the model was given, held so that identity holds.
    bool keepsCaches = false;
    std::vector<ml::MultiArray> caches;
    void noteCache(const ml::MultiArray& cache) {
        std::lock_guard lock(mutex);
        if (!keepsCaches || !cache) return;
        for (const auto& known : caches)
            if (known.isSameArray(cache)) return;
        caches.push_back(cache);
    }
    size_t cacheCount() {
        std::lock_guard lock(mutex);
        return caches.size();
    }
};

enum class Role { condStep, condPrefill, flowLM };

// A transformer of `layers` layers in combined ("new_cache_<2i+1>_out", "pos_out_<i>") or split
// ("new_k_cache<i>", …) layout. The flow-LM step's transformer output is filled with the position it
// started from, and its end-of-speech logit is 0 from `eosPosition` on, -10 before.
struct FakeTransformer {
    int layers = 2;
    bool split = false;
    Role role = Role::condStep;
    // Outputs only: a half-precision state cannot be fed back to these float32 inputs.
    ml::DataType cacheType = ml::DataType::float32;
    int eosPosition = 1 << 30;
    // Float32 caches are written into the input arrays, which come back as the outputs: a copy per call
    // would be megabytes of allocation that test nothing. The first `freshLayers` layers come back in new
    // arrays at every call instead, as a compiled model returns them.
    int freshLayers = 0;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();

    static bool isCacheInput(std::string_view name) {
        return name.starts_with("cache") || name.starts_with("k_cache") || name.starts_with("v_cache");
    }
    std::string cacheOut(int i) const { return split ? "new_k_cache" + std::to_string(i) : "new_cache_" + std::to_string(2 * i + 1) + "_out"; }
    std::string positionOut(int i) const { return split ? "new_position" + std::to_string(i) : "pos_out_" + std::to_string(i); }

    ml::ModelDescription description() const {
        ml::ModelDescription d;
        const ml::Shape cacheShape = split ? ml::Shape{1, 512, 16, 64} : ml::Shape{2, 1, 512, 16, 64};
        if (role == Role::condStep) d.inputs.push_back(feature("conditioning", {1, 1, 1024}));
        if (role == Role::condPrefill) {
            d.inputs.push_back(feature("conditioning", {1, 256, 1024}));
            d.inputs.push_back(feature("valid_len", {1}));
        }
        if (role == Role::flowLM) d.inputs.push_back(feature("sequence", {1, 1, 32}));
        for (int i = 0; i < layers; ++i) {
            const std::string index = std::to_string(i);
            if (split) {
                d.inputs.push_back(feature("k_cache" + index, cacheShape, ml::DataType::float32));
                d.inputs.push_back(feature("v_cache" + index, cacheShape, ml::DataType::float32));
                d.outputs.push_back(feature("new_k_cache" + index, cacheShape, cacheType));
                d.outputs.push_back(feature("new_v_cache" + index, cacheShape, cacheType));
            } else {
                d.inputs.push_back(feature("cache" + index, cacheShape, ml::DataType::float32));
                d.outputs.push_back(feature(cacheOut(i), cacheShape, cacheType));
            }
            d.inputs.push_back(feature("position" + index, {1}));
            d.outputs.push_back(feature(positionOut(i), {1}));
        }
        if (role == Role::flowLM) {
            d.outputs.push_back(feature(split ? "transformer_out" : "hidden", {1, 1, 1024}));
            d.outputs.push_back(feature(split ? "is_eos" : "eos", {1, 1, 1}));
        }
        return d;
    }

    ml::MultiArray writable(const ml::MultiArray& input, int layer) const {
        if (layer >= freshLayers && cacheType == ml::DataType::float32 && input.dataType() == ml::DataType::float32) return input;
        return input.converted(ml::DataType::float32);
    }

    std::shared_ptr<ml::FunctionModel> make() const {
        const FakeTransformer self = *this;
        return ml::FunctionModel::make(description(), [self](const ml::FeatureProvider& in, ml::ModelState*) {
            self.calls->record(in, isCacheInput);
            self.calls->noteCache(in.multiArray(self.split ? "k_cache0" : "cache0"));
            int tokens = 1;
            if (self.role == Role::condPrefill) tokens = static_cast<int>(in.multiArray("valid_len").value(0));
            std::vector<float> markers;
            for (int t = 0; t < tokens; ++t) {
                if (self.role == Role::flowLM) markers.push_back(static_cast<float>(in.multiArray("sequence").value(0)));
                else markers.push_back(static_cast<float>(in.multiArray("conditioning").value(static_cast<int64_t>(t) * 1024)));
            }
            ml::FeatureProvider::Dictionary out;
            const auto p = static_cast<int64_t>(in.multiArray("position0").value(0));
            for (int i = 0; i < self.layers; ++i) {
                const std::string index = std::to_string(i);
                ml::MultiArray position({1}, ml::DataType::float32);
                position.setValue(0, static_cast<double>(in.multiArray("position" + index).value(0) + tokens));
                out.emplace(self.positionOut(i), position);
                if (self.split) {
                    auto keys = self.writable(in.multiArray("k_cache" + index), i);
                    auto values = self.writable(in.multiArray("v_cache" + index), i);
                    for (int t = 0; t < tokens; ++t) {
                        keys.setValue((p + t) * 1024, markers[static_cast<size_t>(t)]);
                        values.setValue((p + t) * 1024, -markers[static_cast<size_t>(t)]);
                    }
                    out.emplace("new_k_cache" + index, keys);
                    out.emplace("new_v_cache" + index, values);
                } else {
                    auto cache = self.writable(in.multiArray("cache" + index), i);
                    for (int t = 0; t < tokens; ++t) {
                        cache.setValue((p + t) * 1024, markers[static_cast<size_t>(t)]);
                        cache.setValue(512 * 1024 + (p + t) * 1024, -markers[static_cast<size_t>(t)]);
                    }
                    out.emplace(self.cacheOut(i), cache);
                }
            }
            if (self.role == Role::flowLM) {
                ml::MultiArray hidden({1, 1, 1024}, ml::DataType::float32);
                for (int64_t k = 0; k < 1024; ++k) hidden.setValue(k, static_cast<double>(p) + static_cast<double>(k) * 1e-3);
                ml::MultiArray eos({1, 1, 1}, ml::DataType::float32);
                eos.setValue(0, p >= self.eosPosition ? 0.0 : -10.0);
                out.emplace(self.split ? "transformer_out" : "hidden", hidden);
                out.emplace(self.split ? "is_eos" : "eos", eos);
            }
            return ml::FeatureProvider(std::move(out));
        });
    }
};

// The fused flow decoder: latent[k] = transformer_out[k] + latent_init[k].
struct FakeFlowDecoder {
    std::string outputName = "latent_final";
    ml::DataType outputType = ml::DataType::float32;
    int64_t outputWidth = 32;

    std::shared_ptr<ml::FunctionModel> make() const {
        ml::ModelDescription d;
        d.inputs = {feature("transformer_out", {1, 1024}), feature("latent_init", {1, 32})};
        d.outputs = {feature(outputName, {1, outputWidth}, outputType)};
        const FakeFlowDecoder self = *this;
        return ml::FunctionModel::make(d, [self](const ml::FeatureProvider& in, ml::ModelState*) {
            ml::MultiArray latent({1, self.outputWidth}, ml::DataType::float32);
            for (int64_t k = 0; k < std::min<int64_t>(self.outputWidth, 32); ++k) {
                latent.setValue(k, in.multiArray("transformer_out").value(k) + in.multiArray("latent_init").value(k));
            }
            return ml::FeatureProvider{{self.outputName, latent}};
        });
    }
};

// A streaming Mimi decoder with two states: "attn0_cache" counts frames (fed back through "var_10"),
// "conv0_prev" keeps the last latent's first three values. Sample j of a frame is latent[0] + the frame
// counter + j / 10000.
struct FakeMimi {
    ml::DataType audioType = ml::DataType::float32;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();

    ml::ModelDescription description() const {
        ml::ModelDescription d;
        d.inputs = {feature("latent", {1, 32}), feature("attn0_cache", {2, 4}), feature("conv0_prev", {1, 3}),
                    feature("unused_state", {0, 5})};
        d.outputs = {feature("audio", {1, 1, 1920}, audioType), feature("var_10", {2, 4}), feature("conv0_prev", {1, 3})};
        return d;
    }

    std::shared_ptr<ml::FunctionModel> make() const {
        const FakeMimi self = *this;
        auto d = description();
        // The zero-sized state is declared by the model but never fed back; the engine does not send it.
        d.inputs.pop_back();
        return ml::FunctionModel::make(d, [self](const ml::FeatureProvider& in, ml::ModelState*) {
            self.calls->record(in);
            const auto latent = in.multiArray("latent");
            const auto counter = in.multiArray("attn0_cache");
            ml::MultiArray audio({1, 1, 1920}, ml::DataType::float32);
            for (int64_t j = 0; j < 1920; ++j) audio.setValue(j, latent.value(0) + counter.value(0) + static_cast<double>(j) / 10000);
            auto next = counter.converted(ml::DataType::float32);
            for (int64_t k = 0; k < next.count(); ++k) next.setValue(k, counter.value(k) + 1);
            ml::MultiArray previous({1, 3}, ml::DataType::float32);
            for (int64_t k = 0; k < 3; ++k) previous.setValue(k, latent.value(k));
            return ml::FeatureProvider{{"audio", audio}, {"var_10", next}, {"conv0_prev", previous}};
        });
    }
};

}  // namespace pocket_fake

}  // namespace quillet::test
