// Log-mel features of an hour of 16 kHz audio on one thread, against torch (stft in blocks of 1024
// frames plus the mel matrix product, one thread) in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "Audio/BenchSupport.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

#ifndef QUILLET_SOURCE_DIR
#define QUILLET_SOURCE_DIR "."
#endif

namespace {

double seconds = 3600;
double torchTotal = 0, torchLoop = 0, ourSeconds = 0;

void BM_Torch_logmel(benchmark::State& state) {
    const std::string command = "/usr/bin/python3 " QUILLET_SOURCE_DIR "/scripts/mel_torch_reference.py " +
                                std::to_string(seconds);
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        double total = -1, loop = -1;
        long frames = 0;
        if (!pipe || std::fscanf(pipe, "%lf %lf %ld", &total, &loop, &frames) != 3) total = -1;
        if (pipe) pclose(pipe);
        if (total < 0) {
            state.SkipWithError("torch reference failed");
            return;
        }
        state.SetIterationTime(total);
        torchTotal = total;
        torchLoop = loop;
        state.counters["block_loop_s"] = loop;
        state.counters["frames"] = static_cast<double>(frames);
    }
}

void BM_AudioMelSpectrogram_logmel(benchmark::State& state) {
    std::vector<float> audio(static_cast<size_t>(seconds * 16000));
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (float& x : audio) x = noise(rng);
    vocalith::AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                      vocalith::AudioMelSpectrogram::LogFloorMode::additive, false);
    int frames = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = mel.computeFlatTransposed(audio, 0.0f);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        frames = result.melLength;
        benchmark::DoNotOptimize(result.mel.data());
        state.SetIterationTime(elapsed);
        ourSeconds = elapsed;
    }
    state.counters["frames"] = frames;
    state.counters["torch_over_ours"] = ourSeconds > 0 ? torchTotal / ourSeconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* value = std::getenv("QUILLET_BENCH_MEL_SECONDS")) seconds = std::atof(value);
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("Torch_logmel_1thread", BM_Torch_logmel)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("AudioMelSpectrogram_logmel", BM_AudioMelSpectrogram_logmel)
        ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (torchTotal > 0 && ourSeconds > 0)
        std::printf("log-mel of %g s: ours %.3f s, torch %.3f s (block loop %.3f s), torch/ours %.2f\n", seconds,
                    ourSeconds, torchTotal, torchLoop, torchTotal / ourSeconds);
    return 0;
}
