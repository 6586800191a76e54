/*
 * Supplies fake StyleTTS2 models for tests, keyed by file name. model() picks a scripted
 * FunctionModel by file-name prefix, and loader() wraps it in a StyleTTS2ModelStore loader. That
 * loader logs each file name and its compute units into a shared Record before handing back the
 * model. Every model's prediction bumps the same atomic counter, and the BERT model also logs its
 * token-axis length. Because Record is held by shared_ptr, the copies of the chain captured by the
 * loader and by each model closure all write to the one log the test reads.
 */
#pragma once

// Eight scripted stand-ins for the StyleTTS2 models, made of C++ functions. Each output follows its inputs
// in a way a test can predict: token id j lasts (id % 3) + 1 frames, the waveform has 300 samples per frame,
// and the sampled style is the initial noise plus the first auxiliary block, so seeds show in the audio.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"

namespace vocalith::test {

struct FakeStyleTTS2Chain {
    // loads, units and bertTokenAxis are written only under the mutex; predictions is atomic, so
    // counting needs no lock.
    struct Record {
        std::mutex mutex;
        std::vector<std::string> loads;                                  // file names, in load order
        std::map<std::string, platform::ml::ComputeUnits> units;         // file name -> compute units
        std::vector<int64_t> bertTokenAxis;                              // T of each BERT call
        std::atomic<int> predictions{0};
    };
    // Copying the chain, as loader() does, copies this pointer, so every copy shares one Record.
    std::shared_ptr<Record> record = std::make_shared<Record>();
    int waveformExtra = 0;  // samples added to (or, negative, taken from) the 300 per frame

    // A feature of any size in each of `rank` dimensions.
    static platform::ml::FeatureDescription feature(std::string name, platform::ml::DataType type, int rank) {
        // Each dimension starts at 1 with a range from 0 to unbounded, so the description does not
        // pin any size.
        platform::ml::FeatureDescription f{std::move(name), type, {}, {}, {}};
        for (int i = 0; i < rank; ++i) {
            f.shape.push_back(1);
            f.shapeRange.push_back({0, std::nullopt});
        }
        return f;
    }

    // Copies values into a new float32 array of `shape`; callers pass exactly as many values as
    // the shape holds.
    static platform::ml::MultiArray floats(const std::vector<float>& values, platform::ml::Shape shape) {
        platform::ml::MultiArray array(std::move(shape), platform::ml::DataType::float32);
        std::copy(values.begin(), values.end(), array.data<float>());
        return array;
    }

    // Each branch tests for a prefix (rfind at position 0), so suffixed file names still match.
    // Any name that matches no prefix gets the final waveform decoder.
    std::shared_ptr<const platform::ml::Model> model(const std::string& file) const {
        namespace ml = platform::ml;
        using DT = ml::DataType;
        using Dict = ml::FeatureProvider::Dictionary;
        const auto rec = record;
        rec->predictions.load();
        ml::ModelDescription d;
        ml::FunctionModel::Function fn;
        // The lambda holds the shared_ptr, keeping Record alive as long as any model built here
        // exists.
        const auto count = [rec] { ++rec->predictions; };
        if (file.rfind("text_encoder", 0) == 0) {
            d.inputs = {feature("tokens", DT::int32, 2), feature("input_lengths", DT::int32, 1),
                        feature("text_mask", DT::float32, 2)};
            d.outputs = {feature("features", DT::float32, 3)};
            // Output [1, 4, n] holds token + c in channel c; for example, tokens {5, 7} give 5, 7,
            // 6, 8, 7, 9, 8, 10.
            fn = [count](const ml::FeatureProvider& in, ml::ModelState*) {
                count();
                const auto tokens = in.multiArray("tokens").toFloats();
                const int64_t n = static_cast<int64_t>(tokens.size());
                std::vector<float> out(static_cast<size_t>(4 * n));
                for (int64_t c = 0; c < 4; ++c)
                    for (int64_t j = 0; j < n; ++j) out[static_cast<size_t>(c * n + j)] = tokens[static_cast<size_t>(j)] + c;
                return ml::FeatureProvider(Dict{{"features", floats(out, {1, 4, n})}});
            };
        } else if (file.rfind("bert", 0) == 0) {
            d.inputs = {feature("tokens", DT::int32, 2), feature("attention_mask", DT::int32, 2)};
            d.outputs = {feature("b_d_en", DT::float32, 3), feature("a_hidden", DT::float32, 3)};
            // Logs T, then returns a_hidden as [1, T, 3] with token × 0.01 in every column, and
            // b_d_en as [1, 2, T] with token × (c + 1) in channel c.
            fn = [count, rec](const ml::FeatureProvider& in, ml::ModelState*) {
                count();
                const auto tokens = in.multiArray("tokens").toFloats();
                const int64_t t = static_cast<int64_t>(tokens.size());
                {
                    std::lock_guard lock(rec->mutex);
                    rec->bertTokenAxis.push_back(t);
                }
                std::vector<float> hidden(static_cast<size_t>(3 * t)), dEn(static_cast<size_t>(2 * t));
                for (int64_t j = 0; j < t; ++j) {
                    for (int64_t c = 0; c < 3; ++c) hidden[static_cast<size_t>(j * 3 + c)] = tokens[static_cast<size_t>(j)] * 0.01f;
                    for (int64_t c = 0; c < 2; ++c) dEn[static_cast<size_t>(c * t + j)] = tokens[static_cast<size_t>(j)] * static_cast<float>(c + 1);
                }
                return ml::FeatureProvider(Dict{{"a_hidden", floats(hidden, {1, t, 3})}, {"b_d_en", floats(dEn, {1, 2, t})}});
            };
        } else if (file.rfind("ref_encoder", 0) == 0) {
            d.inputs = {feature("mel", DT::float32, 4)};
            d.outputs = {feature("style", DT::float32, 2)};
            // Every one of the 256 style values is the mel mean plus i × 0.001, so different
            // reference audio shifts the whole style.
            fn = [count](const ml::FeatureProvider& in, ml::ModelState*) {
                count();
                const auto mel = in.multiArray("mel").toFloats();
                const float mean = std::accumulate(mel.begin(), mel.end(), 0.0f) / static_cast<float>(mel.size());
                std::vector<float> style(256);
                for (size_t i = 0; i < style.size(); ++i) style[i] = mean + static_cast<float>(i) * 0.001f;
                return ml::FeatureProvider(Dict{{"style", floats(style, {1, 256})}});
            };
        } else if (file.rfind("fused_diffusion_sampler", 0) == 0) {
            d.inputs = {feature("noise_init", DT::float32, 3), feature("noises_aux", DT::float32, 4),
                        feature("embedding", DT::float32, 3), feature("features", DT::float32, 2)};
            d.outputs = {feature("s_pred", DT::float32, 2)};
            // Adds the first 256 values of noises_aux to noise_init elementwise; both inputs need
            // at least 256 values.
            fn = [count](const ml::FeatureProvider& in, ml::ModelState*) {
                count();
                const auto init = in.multiArray("noise_init").toFloats();
                const auto aux = in.multiArray("noises_aux").toFloats();
                std::vector<float> style(256);
                for (size_t i = 0; i < style.size(); ++i) style[i] = init[i] + aux[i];
                return ml::FeatureProvider(Dict{{"s_pred", floats(style, {1, 256})}});
            };
        } else if (file.rfind("duration_predictor", 0) == 0) {
            d.inputs = {feature("d_en", DT::float32, 3), feature("s", DT::float32, 2), feature("text_mask", DT::float32, 2)};
            d.outputs = {feature("logits", DT::float32, 3), feature("d", DT::float32, 3)};
            // Reads the first T values of d_en, i.e. channel 0, which for the fake BERT is the
            // token id itself.
            fn = [count](const ml::FeatureProvider& in, ml::ModelState*) {
                count();
                const auto dEn = in.multiArray("d_en");
                const int64_t n = dEn.shape()[2];
                const auto values = dEn.toFloats();
                std::vector<float> features(static_cast<size_t>(n * 2)), logits(static_cast<size_t>(n * 4));
                for (int64_t j = 0; j < n; ++j) {
                    // For example, id 5 gives 5 % 3 + 1 = 3, so the bins are 30, 30, 30, -30;
                    // their sigmoids sum to about 3 frames.
                    const int frames = static_cast<int>(values[static_cast<size_t>(j)]) % 3 + 1;
                    for (int c = 0; c < 4; ++c) logits[static_cast<size_t>(j * 4 + c)] = c < frames ? 30.0f : -30.0f;
                    // d is [1, T, 2] holding (v, -v) for each token.
                    features[static_cast<size_t>(j * 2)] = values[static_cast<size_t>(j)];
                    features[static_cast<size_t>(j * 2 + 1)] = -values[static_cast<size_t>(j)];
                }
                return ml::FeatureProvider(Dict{{"d", floats(features, {1, n, 2})}, {"logits", floats(logits, {1, n, 4})}});
            };
        } else if (file.rfind("fused_f0n_har_source", 0) == 0) {
            d.inputs = {feature("en", DT::float32, 3), feature("s", DT::float32, 2)};
            d.outputs = {feature("f0", DT::float32, 2), feature("har", DT::float32, 3), feature("n", DT::float32, 2)};
            // f0 repeats each of the first `frames` values of en twice, giving 2 × frames entries.
            // n is all ones, and har is 300 × frames entries of 0.25.
            fn = [count](const ml::FeatureProvider& in, ml::ModelState*) {
                count();
                const auto en = in.multiArray("en");
                const int64_t frames = en.shape()[2];
                const auto values = en.toFloats();
                std::vector<float> f0(static_cast<size_t>(2 * frames)), n(static_cast<size_t>(2 * frames));
                for (int64_t f = 0; f < 2 * frames; ++f) {
                    f0[static_cast<size_t>(f)] = values[static_cast<size_t>(f / 2)];
                    n[static_cast<size_t>(f)] = 1.0f;
                }
                std::vector<float> har(static_cast<size_t>(300 * frames), 0.25f);
                return ml::FeatureProvider(Dict{{"f0", floats(f0, {1, 2 * frames})}, {"n", floats(n, {1, 2 * frames})},
                                                {"har", floats(har, {1, 1, 300 * frames})}});
            };
        } else if (file.rfind("decoder_pre", 0) == 0) {
            d.inputs = {feature("asr", DT::float32, 3), feature("f0_pred", DT::float32, 2),
                        feature("n_pred", DT::float32, 2), feature("ref", DT::float32, 2)};
            d.outputs = {feature("x_pre", DT::float32, 3)};
            // Only channel 0 of the [1, 512, 2 × frames] output is filled, with asr channel 0 ×
            // 0.001 + ref[0]. Each frame is doubled, and the other channels stay zero.
            fn = [count](const ml::FeatureProvider& in, ml::ModelState*) {
                count();
                const auto asr = in.multiArray("asr");
                const int64_t frames = asr.shape()[2];
                const auto values = asr.toFloats();
                const float ref0 = in.multiArray("ref").toFloats()[0];
                std::vector<float> x(static_cast<size_t>(512 * 2 * frames));
                for (int64_t f = 0; f < 2 * frames; ++f) x[static_cast<size_t>(f)] = values[static_cast<size_t>(f / 2)] * 0.001f + ref0;
                return ml::FeatureProvider(Dict{{"x_pre", floats(x, {1, 512, 2 * frames})}});
            };
        } else {
            d.inputs = {feature("x_pre", DT::float32, 3), feature("ref", DT::float32, 2), feature("har_source", DT::float32, 3)};
            d.outputs = {feature("waveform", DT::float32, 2)};
            // waveformExtra is read when the model is built, so changing it later does not affect
            // a model that is already loaded.
            const int extra = waveformExtra;
            fn = [count, extra](const ml::FeatureProvider& in, ml::ModelState*) {
                count();
                const auto x = in.multiArray("x_pre");
                const int64_t frames = x.shape()[2] / 2;
                const auto values = x.toFloats();
                // A negative extra large enough to remove every sample gives an empty waveform
                // instead of a negative length.
                const int64_t length = std::max<int64_t>(0, 300 * frames + extra);
                std::vector<float> wave(static_cast<size_t>(length));
                for (int64_t i = 0; i < length; ++i)
                    wave[static_cast<size_t>(i)] = values[static_cast<size_t>(std::min<int64_t>(i / 150, 2 * frames - 1))];
                return ml::FeatureProvider(Dict{{"waveform", floats(wave, {1, length})}});
            };
        }
        // The description is validated before the model is made.
        d.validate();
        return ml::FunctionModel::make(std::move(d), std::move(fn));
    }

    // A loader for StyleTTS2ModelStore that records what it loads and with which compute units.
    StyleTTS2ModelStore::ModelLoader loader() const {
        // The chain is captured by value so the loader outlives this object, while its copied
        // pointer still writes to the same Record.
        const FakeStyleTTS2Chain self = *this;
        return [self](const std::filesystem::path& path, const platform::ml::ModelConfiguration& configuration) {
            const std::string name = path.filename().string();
            {
                std::lock_guard lock(self.record->mutex);
                self.record->loads.push_back(name);
                // Loading a name again appends another entry to loads but overwrites its units
                // entry.
                self.record->units[name] = configuration.computeUnits;
            }
            return self.model(name);
        };
    }
};

}  // namespace vocalith::test
