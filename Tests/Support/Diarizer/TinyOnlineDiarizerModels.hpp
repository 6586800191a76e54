/*
 * Builds a DiarizerModels pair of function models for tone voices. Segmentation scores each frame
 * by loudness and zero-crossing rate, and the embedding turns the crossing rate of the masked
 * frames into a point on a circle. The call counters sit behind shared atomics that the lambdas
 * capture, so copies of this struct and every model made from it count into the same totals. The
 * failure setting is copied when a model is built, so it must be set before make() or
 * segmentation() is called.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/Diarizer/TinyDiarizerModels.hpp"
#include "Vocalith/Diarizer/Core/DiarizerModels.hpp"

namespace vocalith::test {

// Tiny stand-ins with the online diarizer's model contracts, for voices that are tones (see twoVoices).
// Segmentation: 589 frames of 991 samples every 270; a quiet frame is non-speech, a frame whose
// zero-crossing rate is below TinyDiarizerModels::splitRate local speaker 0, any other speaker 1.
// Embedding: the zero-crossing rate of the masked frames, as an angle from 0 (the 200 Hz voice) to 90
// degrees (the 1.2 kHz voice) on a circle of radius 20, so the two voices are orthogonal.
struct TinyOnlineDiarizerModels {
    static constexpr int64_t window = 160000, frames = 589, hop = 270, span = 991;

    // The segmentation model throws from this call on (counted from 1); 0 never.
    int64_t failSegmentationFromCall = 0;
    // Every call is counted, including one that throws.
    std::shared_ptr<std::atomic<int64_t>> segmentationCalls = std::make_shared<std::atomic<int64_t>>(0);
    std::shared_ptr<std::atomic<int64_t>> embeddingCalls = std::make_shared<std::atomic<int64_t>>(0);

    static std::vector<float> embeddingOf(double rate) {
        constexpr double pi = 3.14159265358979323846;
        // Maps a crossing rate to an angle between 0 and 90 degrees. A 200 Hz tone at 16 kHz
        // crosses zero 400 times per 16000 samples, a rate of 0.025, which gives 0 degrees and
        // (20, 0). A 1.2 kHz tone has a rate of 0.15, which gives 90 degrees and (0, 20). Rates
        // outside that range are clamped to the nearest end.
        const double angle = std::clamp((rate - 0.025) / 0.125, 0.0, 1.0) * pi / 2;
        std::vector<float> values(256, 0.0f);
        values[0] = static_cast<float>(20 * std::cos(angle));
        values[1] = static_cast<float>(20 * std::sin(angle));
        return values;
    }

    std::shared_ptr<platform::ml::Model> segmentation() const {
        namespace ml = platform::ml;
        using FD = ml::FeatureDescription;
        ml::ModelDescription description;
        description.inputs = {FD{"audio", ml::DataType::float32, {1, 1, window}, {}, {}}};
        description.outputs = {FD{"segments", ml::DataType::float32, {1, frames, 7}, {}, {}}};
        // failFrom is copied here, so changing failSegmentationFromCall afterwards does not affect
        // a model already built.
        return ml::FunctionModel::make(description, [calls = segmentationCalls, failFrom = failSegmentationFromCall](
                                                        const ml::FeatureProvider& in, ml::ModelState*) {
            // The counter is incremented before the check, so a failing call is still counted.
            // With failFrom = 3, calls 1 and 2 succeed, and call 3 and every later call throw.
            if (++*calls >= failFrom && failFrom > 0) throw std::runtime_error("segmentation failed");
            const auto samples = in.multiArray("audio").toFloats();
            ml::MultiArray scores({1, frames, 7}, ml::DataType::float32);
            for (int64_t f = 0; f < frames; ++f) {
                const float* frame = samples.data() + f * hop;
                const int64_t count = std::min<int64_t>(span, window - f * hop);
                // Column 0 means non-speech, column 1 means local speaker 0 (below splitRate) and
                // column 2 means local speaker 1. The chosen column gets the score 8.
                const int64_t cls = TinyDiarizerModels::rms(frame, count) < 0.01                             ? 0
                                    : TinyDiarizerModels::zeroCrossingRate(frame, count) < TinyDiarizerModels::splitRate ? 1
                                                                                                                 : 2;
                scores.setValue(f * 7 + cls, 8.0);
            }
            return ml::FeatureProvider{{"segments", scores}};
        });
    }

    std::shared_ptr<platform::ml::Model> embedding() const {
        namespace ml = platform::ml;
        using FD = ml::FeatureDescription;
        ml::ModelDescription description;
        description.inputs = {FD{"waveform", ml::DataType::float32, {3, window}, {}, {}},
                              FD{"mask", ml::DataType::float32, {3, frames}, {}, {}}};
        description.outputs = {FD{"embedding", ml::DataType::float32, {3, 256}, {}, {}}};
        return ml::FunctionModel::make(description, [calls = embeddingCalls](const ml::FeatureProvider& in, ml::ModelState*) {
            ++*calls;
            const auto waveform = in.multiArray("waveform").toFloats();
            const auto mask = in.multiArray("mask").toFloats();
            int64_t crossings = 0, pairs = 0;
            // Only row 0 of the mask and waveform is read. For each masked frame, only the first
            // hop samples of that frame are taken, so overlapping frames add no sample pair twice.
            for (int64_t f = 0; f < frames; ++f) {
                if (mask[static_cast<std::size_t>(f)] <= 0) continue;
                for (int64_t i = f * hop + 1; i < (f + 1) * hop; ++i) {
                    crossings += (waveform[static_cast<std::size_t>(i - 1)] < 0) != (waveform[static_cast<std::size_t>(i)] < 0);
                    ++pairs;
                }
            }
            ml::MultiArray out({3, 256}, ml::DataType::float32);
            // When no frame is masked, no rate exists, and row 0 is left as the MultiArray was
            // constructed. Rows 1 and 2 are never written.
            if (pairs > 0) {
                const auto row = embeddingOf(static_cast<double>(crossings) / static_cast<double>(pairs));
                for (int64_t k = 0; k < 256; ++k) out.setValue(k, row[static_cast<std::size_t>(k)]);
            }
            return ml::FeatureProvider{{"embedding", out}};
        });
    }

    DiarizerModels make() const {
        DiarizerModels models;
        models.segmentationModel = segmentation();
        models.embeddingModel = embedding();
        models.compilationDuration = 0.25;
        return models;
    }
};

}  // namespace vocalith::test
