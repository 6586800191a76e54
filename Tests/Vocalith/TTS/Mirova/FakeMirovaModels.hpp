/*
 * Builds scripted Mirova encoder and synthesizer models as FunctionModels and hands them out
 * through a MirovaModelStore loader. One FakeMirovaModels and all its copies share one State. A
 * test can therefore change logw, audio or priorLength after the store has loaded, and read back
 * the loads and buckets the store's models recorded. The loader chooses the model by file name,
 * records the name and builds the model afresh on each load.
 */
#pragma once

// Scripted Mirova models. The encoder's prior mean of token position j is token * 0.01 in every channel,
// its log standard deviation 0, and its log duration whatever `logw` says for the token. The synthesizer
// writes 256 samples per latent frame, each the frame's channel-0 value, and records the buckets it ran.

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/TTS/Mirova/MirovaModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/FakeStyleTTS2Chain.hpp"

namespace vocalith::test {

struct FakeMirovaModels {
    // Shared by the test and every model closure. The mutex guards the two record vectors, which
    // concurrent synthesize calls may append to.
    struct State {
        std::mutex mutex;
        std::vector<std::string> loads;
        std::vector<int64_t> buckets;
        // Log duration of a token id; blanks take no frames and other tokens one, by default.
        std::function<float(int32_t)> logw = [](int32_t token) {
            return token == 0 ? -std::numeric_limits<float>::infinity() : 0.0f;
        };
        std::optional<std::vector<float>> audio;  // replaces the synthesizer's output when set
        int64_t priorLength = 512;                // values per channel in "m_p" and "logs_p"
    };
    // A shared_ptr, so the copies made by loader() point at the same State.
    std::shared_ptr<State> state = std::make_shared<State>();
    // Channel count C of the prior outputs.
    int channels = 192;

    std::shared_ptr<const platform::ml::Model> model(const std::string& file) const {
        namespace ml = platform::ml;
        using DT = ml::DataType;
        using Dict = ml::FeatureProvider::Dictionary;
        constexpr auto feature = FakeStyleTTS2Chain::feature;
        const auto s = state;
        const int64_t c = channels;
        ml::ModelDescription d;
        ml::FunctionModel::Function fn;
        // Any file other than the encoder is treated as a synthesizer, so every synthesizer bucket
        // file gets the same code.
        if (file == "encoder.mlmodelc") {
            d.inputs = {feature("tokens", DT::int32, 2), feature("x_mask", DT::float32, 3)};
            d.outputs = {feature("m_p", DT::float32, 3), feature("logs_p", DT::float32, 3), feature("logw", DT::float32, 3)};
            fn = [s, c](const ml::FeatureProvider& in, ml::ModelState*) {
                // Reads tokens[j] for each j below priorLength, and below 512 for logw, so the
                // tokens input must hold at least that many values.
                const auto tokens = in.multiArray("tokens").toFloats();
                const int64_t length = s->priorLength;
                // Mean and log-std are [1, C, priorLength]; logw is always 512 wide.
                ml::MultiArray mean({1, c, length}, DT::float32), logs({1, c, length}, DT::float32),
                    logw({1, 1, 512}, DT::float32);
                for (int64_t k = 0; k < c; ++k)
                    for (int64_t j = 0; j < length; ++j) {
                        mean.data<float>()[k * length + j] = tokens[static_cast<size_t>(j)] * 0.01f;
                        logs.data<float>()[k * length + j] = 0.0f;
                    }
                for (int64_t j = 0; j < 512; ++j)
                    logw.data<float>()[j] = s->logw(static_cast<int32_t>(tokens[static_cast<size_t>(j)]));
                return ml::FeatureProvider(Dict{{"m_p", mean}, {"logs_p", logs}, {"logw", logw}});
            };
        } else {
            d.inputs = {feature("z_p", DT::float32, 3), feature("y_mask", DT::float32, 3)};
            d.outputs = {feature("audio", DT::float32, 3)};
            fn = [s](const ml::FeatureProvider& in, ml::ModelState*) {
                const auto z = in.multiArray("z_p");
                // The bucket is read off z_p's frame axis, so the recorded value shows which
                // synthesizer size ran.
                const int64_t bucket = z.shape()[2];
                {
                    std::lock_guard lock(s->mutex);
                    s->buckets.push_back(bucket);
                }
                std::vector<float> audio;
                if (s->audio) {
                    // The override is returned whatever the bucket, which lets tests feed short or
                    // out-of-range audio.
                    audio = *s->audio;
                } else {
                    const auto values = z.toFloats();
                    audio.resize(static_cast<size_t>(bucket * 256));
                    // In row-major [1, C, bucket] order the first bucket values are channel 0.
                    // Sample i therefore repeats the channel-0 value of frame i / 256.
                    for (size_t i = 0; i < audio.size(); ++i) audio[i] = values[i / 256];
                }
                ml::MultiArray out({1, 1, static_cast<int64_t>(audio.size())}, DT::float32);
                std::copy(audio.begin(), audio.end(), out.data<float>());
                return ml::FeatureProvider(Dict{{"audio", out}});
            };
        }
        return ml::FunctionModel::make(std::move(d), std::move(fn));
    }

    MirovaModelStore::ModelLoader loader() const {
        // Copies the fake into the closure so the loader outlives it; the copy still shares State.
        const FakeMirovaModels self = *this;
        return [self](const std::filesystem::path& path, const platform::ml::ModelConfiguration&) {
            {
                std::lock_guard lock(self.state->mutex);
                // Records the bare file name, which tests count with std::count.
                self.state->loads.push_back(path.filename().string());
            }
            return self.model(path.filename().string());
        };
    }
};

}  // namespace vocalith::test
