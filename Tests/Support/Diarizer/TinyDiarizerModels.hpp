#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/Diarizer/Offline/Models/OfflineDiarizerModels.hpp"

namespace vocalith::test {

// Tiny stand-ins with the offline models' contracts, for 16 kHz audio and 10-second windows. Voices are
// tones: a frame whose zero-crossing rate is below `splitRate` is local speaker 0, above it speaker 1,
// and a quiet frame is non-speech. The filter bank gives per frame the zero-crossing rate and a 1 where
// the frame holds any sound; the embedding undoes the re-centring on signal frames with a silent frame
// as reference, and maps the weighted mean rate to (40 rate - 2, 1): about (-1, 1) for the low tone and
// (4, 1) for the high one.
struct TinyDiarizerModels {
    static constexpr int64_t window = 160000, segmentationFrames = 50, fbankFrames = 1000, weights = 50;
    static constexpr double splitRate = 0.05;
    // PLDA features of real models are whitened to a large spread; VBx merges voices closer than that.
    static constexpr double rhoScale = 10.0;

    // Failures to inject: the models throw these from their first real (non-silent) call.
    std::string segmentationFailure, embeddingFailure;
    // CPU nanoseconds spent inside the four models, summed over threads. CPU rather than wall time, so
    // that a benchmark can subtract it from the process's CPU time: a busy machine stretches wall times.
    std::shared_ptr<std::atomic<int64_t>> modelNanoseconds = std::make_shared<std::atomic<int64_t>>(0);

    // Wraps a model function so that its time is counted.
    template <class F>
    auto timed(F function) const {
        return [function, counter = modelNanoseconds](const platform::ml::FeatureProvider& in, platform::ml::ModelState* state) {
            const auto start = threadCpuNanoseconds();
            auto out = function(in, state);
            *counter += threadCpuNanoseconds() - start;
            return out;
        };
    }

    static int64_t threadCpuNanoseconds() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    static double zeroCrossingRate(const float* samples, int64_t count) {
        int64_t crossings = 0;
        for (int64_t i = 1; i < count; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        return count > 1 ? static_cast<double>(crossings) / static_cast<double>(count - 1) : 0.0;
    }
    static double rms(const float* samples, int64_t count) {
        double sum = 0;
        for (int64_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
    }
    static bool silent(const std::vector<float>& values) {
        return std::all_of(values.begin(), values.end(), [](float v) { return v == 0; });
    }

    OfflineDiarizerModels make() const {
        namespace ml = platform::ml;
        using FD = ml::FeatureDescription;
        const auto segmentationFailed = segmentationFailure, embeddingFailed = embeddingFailure;
        OfflineDiarizerModels models;

        ml::ModelDescription segmentation;
        segmentation.inputs = {FD{"audio", ml::DataType::float32, {1, 1, window}, {}, {{1, 32}, {1, 1}, {window, window}}}};
        segmentation.outputs = {FD{"segments", ml::DataType::float32, {1, segmentationFrames, 7}, {},
                                   {{1, 32}, {segmentationFrames, segmentationFrames}, {7, 7}}}};
        models.segmentationModel = ml::FunctionModel::make(segmentation, timed([=](const ml::FeatureProvider& in, ml::ModelState*) {
            const auto samples = in.multiArray("audio").toFloats();
            if (!segmentationFailed.empty() && !silent(samples)) throw std::runtime_error(segmentationFailed);
            const int64_t n = static_cast<int64_t>(samples.size()) / window, span = window / segmentationFrames;
            ml::MultiArray scores({n, segmentationFrames, 7}, ml::DataType::float32);
            for (int64_t b = 0; b < n; ++b) {
                for (int64_t f = 0; f < segmentationFrames; ++f) {
                    const float* frame = samples.data() + b * window + f * span;
                    const int64_t cls = rms(frame, span) < 0.01 ? 0 : zeroCrossingRate(frame, span) < splitRate ? 1 : 2;
                    scores.setValue((b * segmentationFrames + f) * 7 + cls, 8.0);
                }
            }
            return ml::FeatureProvider{{"segments", scores}};
        }));

        ml::ModelDescription fbank;
        fbank.inputs = {FD{"audio", ml::DataType::float32, {1, 1, window}, {}, {}}};
        fbank.outputs = {FD{"fbank_features", ml::DataType::float32, {1, 1, 2, fbankFrames}, {}, {}}};
        models.fbankModel = ml::FunctionModel::make(fbank, timed([](const ml::FeatureProvider& in, ml::ModelState*) {
            const auto samples = in.multiArray("audio").toFloats();
            ml::MultiArray features({1, 1, 2, fbankFrames}, ml::DataType::float32);
            for (int64_t f = 0; f < fbankFrames; ++f) {
                const int64_t start = f * 160, count = std::min<int64_t>(400, window - start);
                features.setValue(f, zeroCrossingRate(samples.data() + start, count));
                features.setValue(fbankFrames + f, rms(samples.data() + start, count) > 0 ? 1.0 : 0.0);
            }
            return ml::FeatureProvider{{"fbank_features", features}};
        }));

        ml::ModelDescription embedding;
        embedding.inputs = {FD{"fbank_features", ml::DataType::float32, {1, 1, 2, fbankFrames}, {}, {}},
                            FD{"weights", ml::DataType::float32, {1, weights}, {}, {}}};
        embedding.outputs = {FD{"embedding", ml::DataType::float32, {1, 256}, {}, {}}};
        models.embeddingModel = ml::FunctionModel::make(embedding, timed([=](const ml::FeatureProvider& in, ml::ModelState*) {
            const auto features = in.multiArray("fbank_features").toFloats();
            const auto w = in.multiArray("weights").toFloats();
            if (!embeddingFailed.empty() && !silent(w) && !silent(features)) throw std::runtime_error(embeddingFailed);
            const auto [low, high] = std::minmax_element(features.begin() + fbankFrames, features.end());
            const double offset = *high - *low > 0.5 ? features[static_cast<std::size_t>(low - features.begin() - fbankFrames)] : 0.0;
            double sum = 0, total = 0;
            const int64_t per = fbankFrames / weights;
            for (int64_t i = 0; i < weights; ++i) {
                for (int64_t f = i * per; f < (i + 1) * per; ++f) {
                    sum += w[static_cast<std::size_t>(i)] * (features[static_cast<std::size_t>(f)] - offset);
                    total += w[static_cast<std::size_t>(i)];
                }
            }
            ml::MultiArray out({1, 256}, ml::DataType::float32);
            out.setValue(0, total > 0 ? 40 * sum / total - 2 : 0);
            out.setValue(1, 1.0);
            return ml::FeatureProvider{{"embedding", out}};
        }));

        ml::ModelDescription plda;
        plda.inputs = {FD{"embedding", ml::DataType::float32, {1, 256}, {}, {{1, 32}, {256, 256}}}};
        plda.outputs = {FD{"rho", ml::DataType::float32, {1, 128}, {}, {{1, 32}, {128, 128}}}};
        models.pldaRhoModel = ml::FunctionModel::make(plda, timed([](const ml::FeatureProvider& in, ml::ModelState*) {
            const auto x = in.multiArray("embedding");
            const int64_t n = x.shape()[0];
            ml::MultiArray rho({n, 128}, ml::DataType::float32);
            for (int64_t i = 0; i < n; ++i)
                for (int64_t k = 0; k < 128; ++k) rho.setValue(i * 128 + k, rhoScale * x.value(i * 256 + k));
            return ml::FeatureProvider{{"rho", rho}};
        }));
        models.pldaPsi.assign(128, 1.0);
        return models;
    }
};

// Sample `index` of alternating turns of two tones (200 Hz and 1.2 kHz) of `turnSeconds` each, each
// turn ending in a 0.4-second pause.
inline float twoVoicesSample(int64_t index, double turnSeconds = 5.0) {
    constexpr double rate = 16000, pi = 3.14159265358979323846;
    const double t = static_cast<double>(index) / rate;
    const auto turn = static_cast<int64_t>(t / turnSeconds);
    const double inTurn = t - static_cast<double>(turn) * turnSeconds;
    if (inTurn > turnSeconds - 0.4) return 0.0f;
    const double frequency = turn % 2 == 0 ? 200.0 : 1200.0;
    return static_cast<float>(0.3 * std::sin(2 * pi * frequency * t));
}

inline std::vector<float> twoVoices(double seconds, double turnSeconds = 5.0) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = twoVoicesSample(static_cast<int64_t>(i), turnSeconds);
    return samples;
}

}  // namespace vocalith::test
