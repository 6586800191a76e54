// The voice activity detector over one hour of 16 kHz audio (14,063 chunks) with a tiny scripted model, so
// that what is measured is the detector's own work around the model: fitting chunks, filling the pooled
// inputs, the model layer's checks, reading the outputs, threading the state, then segmentation. The time
// inside the model's function is measured separately and taken out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/VAD/VadManager.hpp"

namespace {

using namespace platform::ml;
using Clock = std::chrono::steady_clock;

constexpr int64_t oneHour = 3600 * 16000;
double insideSeconds = 0;

// Probability from the magnitude of a few samples of the chunk; the hidden state counts chunks.
std::shared_ptr<Model> tinyModel() {
    ModelDescription description;
    description.inputs = {{"audio_input", DataType::float32, {1, 4160}, {}, {}},
                          {"hidden_state", DataType::float32, {1, 128}, {}, {}},
                          {"cell_state", DataType::float32, {1, 128}, {}, {}}};
    description.outputs = {{"vad_output", DataType::float32, {1, 1}, {}, {}},
                           {"new_hidden_state", DataType::float32, {1, 128}, {}, {}},
                           {"new_cell_state", DataType::float32, {1, 128}, {}, {}}};
    return FunctionModel::make(description, [](const FeatureProvider& inputs, ModelState*) {
        const auto start = Clock::now();
        const float* audio = inputs.multiArray("audio_input").data<float>();
        const float* hidden = inputs.multiArray("hidden_state").data<float>();
        float magnitude = 0;
        for (int i = 64; i < 4160; i += 256) magnitude += std::fabs(audio[i]);
        MultiArray probability({1, 1}, DataType::float32);
        MultiArray nextHidden({1, 128}, DataType::float32);
        MultiArray nextCell({1, 128}, DataType::float32);
        probability.data<float>()[0] = std::min(1.0f, magnitude / 16);
        nextHidden.data<float>()[0] = hidden[0] + 1;
        FeatureProvider outputs{{"vad_output", probability}, {"new_hidden_state", nextHidden}, {"new_cell_state", nextCell}};
        insideSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        return outputs;
    });
}

// Three seconds of speech (a ±0.9 square wave) then two of silence, over and over.
const std::vector<float>& hourOfAudio() {
    static const std::vector<float> samples = [] {
        std::vector<float> values(static_cast<std::size_t>(oneHour));
        for (int64_t i = 0; i < oneHour; ++i) {
            const bool speech = (i / 16000) % 5 < 3;
            values[static_cast<std::size_t>(i)] = speech ? (i % 2 ? 0.9f : -0.9f) : 0.0f;
        }
        return values;
    }();
    return samples;
}

double lastOutside = 0;
double lastTotal = 0;
std::size_t lastSegments = 0;

void BM_VadOneHour(benchmark::State& state) {
    vocalith::VadManager manager(vocalith::VadConfig::defaults(), tinyModel());
    const auto& samples = hourOfAudio();
    for (auto _ : state) {
        insideSeconds = 0;
        const auto start = Clock::now();
        const auto results = manager.process(samples);
        const auto segments = manager.segmentSpeech(results, oneHour);
        benchmark::DoNotOptimize(segments.data());
        lastTotal = std::chrono::duration<double>(Clock::now() - start).count();
        lastOutside = lastTotal - insideSeconds;
        lastSegments = segments.size();
    }
    state.counters["outside_model_s_per_hour"] = lastOutside;
    state.counters["segments"] = static_cast<double>(lastSegments);
}
BENCHMARK(BM_VadOneHour)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("figure | voice activity over one hour of audio (14,063 chunks), tiny model | outside the model "
                "%.3f s per hour (target under 1 s), whole run %.3f s, %zu segments; no peer runs here\n",
                lastOutside, lastTotal, lastSegments);
    return 0;
}
