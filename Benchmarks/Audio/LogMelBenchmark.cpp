// Log-mel features of an hour of 16 kHz audio on one core, against torch on one thread (torch.stft in
// blocks, the power, the mel matrix product and the logarithm) in the same run, on the same samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "Support/BenchSupport.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

#ifndef QUILLET_SOURCE_DIR
#define QUILLET_SOURCE_DIR "."
#endif

namespace {

// Run settings and results shared between the two benchmark functions and `main`. Each `*Frames`
// and `*Mean` keeps the last run's value.
double seconds = 3600;
int runs = 5;
int torchBlock = 1024;
std::vector<float> audio;
std::filesystem::path audioFile, torchFeaturesFile;
std::vector<float> ourFeatures;
std::vector<bench::RunTime> torchRuns, ourRuns;
double torchMean = NAN, ourMean = NAN;
std::string torchVersion = "torch";
long torchFrames = 0, ourFrames = 0;

// Hands the timing loop to a Python process: one pipe, one header line, then one line per run,
// read as Google Benchmark asks for each iteration.
void BM_Torch_logmel(benchmark::State& state) {
    // `state.max_iterations` tells the script how many runs to make, so it prints exactly as many
    // result lines as this loop reads.
    const std::string command = "/usr/bin/python3 " QUILLET_SOURCE_DIR "/scripts/mel_torch_reference.py '" +
                                audioFile.string() + "' " + std::to_string(state.max_iterations) + " " +
                                std::to_string(torchBlock) + " '" + torchFeaturesFile.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    char version[32] = {}, threads[16] = {};
    // The header line only labels the report; if it is missing, the label stays "torch".
    if (pipe && std::fscanf(pipe, "torch %31s threads %15s", version, threads) == 2)
        torchVersion = std::string("torch ") + version + " on " + threads + " thread(s)";
    for (auto _ : state) {
        bench::RunTime run;
        // Each run's line holds wall seconds, CPU seconds, frame count and mean log-mel. A short
        // or failed pipe ends the benchmark with an error rather than timing nothing.
        if (!pipe || std::fscanf(pipe, "%lf %lf %ld %lf", &run.wall, &run.cpu, &torchFrames, &torchMean) != 4) {
            state.SkipWithError("the torch reference failed");
            break;
        }
        // Manual time, so the reported time is the script's own measurement and excludes Python
        // start-up and the pipe.
        state.SetIterationTime(run.wall);
        torchRuns.push_back(run);
    }
    if (pipe) pclose(pipe);
    state.counters["frames"] = static_cast<double>(torchFrames);
}

void BM_AudioMelSpectrogram_logmel(benchmark::State& state) {
    vocalith::AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                      vocalith::AudioMelSpectrogram::LogFloorMode::additive, false);
    vocalith::AudioMelSpectrogram::FlatResult result;
    for (auto _ : state) {
        // Only the feature computation is inside the timed lambda. `result` outlives the loop so
        // the last run's features can be compared afterwards.
        const bench::RunTime run = bench::timeInProcess([&] { result = mel.computeFlatTransposed(audio, 0.0f); });
        benchmark::DoNotOptimize(result.mel.data());
        state.SetIterationTime(run.wall);
        ourRuns.push_back(run);
    }
    ourFrames = result.melLength;
    ourFeatures = result.mel;
    double sum = 0;
    for (float value : result.mel) sum += value;
    // The mean over all values, in double, is a cheap first check against torch's mean.
    ourMean = sum / static_cast<double>(result.mel.size());
    state.counters["frames"] = static_cast<double>(ourFrames);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* value = std::getenv("QUILLET_BENCH_MEL_SECONDS")) seconds = std::atof(value);
    // Clamped to at least one frame per torch block.
    if (const char* value = std::getenv("QUILLET_BENCH_MEL_TORCH_BLOCK")) torchBlock = std::max(1, std::atoi(value));
    runs = bench::runCount(5);
    benchmark::Initialize(&argc, argv);
    bench::pinToOneCore();

    // 3600 s × 16000 = 57,600,000 samples.
    audio.resize(static_cast<size_t>(seconds * 16000));
    // A fixed seed gives both sides the same noise on every run.
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (float& x : audio) x = noise(rng);
    const bench::ScratchFolder scratch;
    audioFile = scratch.path() / "audio.f32";
    torchFeaturesFile = scratch.path() / "torch-features.f32";
    // Raw float32 samples with no header, which is the file the torch script reads.
    std::ofstream(audioFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));

    // Registered first, so torch runs before ours.
    benchmark::RegisterBenchmark("Torch_logmel_1thread", BM_Torch_logmel)
        ->UseManualTime()->Iterations(runs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("AudioMelSpectrogram_logmel", BM_AudioMelSpectrogram_logmel)
        ->UseManualTime()->Iterations(runs)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Both sides must have computed the same features for the times to compare.
    std::printf("frames: ours %ld, torch %ld; mean log-mel: ours %.5f, torch %.5f\n", ourFrames, torchFrames,
                ourMean, torchMean);
    // And value by value: torch wrote its first run's features, frame by frame as ours are laid out.
    double largest = 0, sum = 0;
    std::size_t compared = 0;
    {
        std::ifstream in(torchFeaturesFile, std::ios::binary);
        std::vector<float> block(1 << 16);
        // Reads torch's features 65,536 floats at a time. `gcount` gives the count actually read,
        // so a short last block is handled. Comparison stops at our length; a shorter torch file
        // leaves `compared` below it.
        while (in && compared < ourFeatures.size()) {
            in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size() * sizeof(float)));
            const auto got = static_cast<std::size_t>(in.gcount()) / sizeof(float);
            for (std::size_t i = 0; i < got && compared < ourFeatures.size(); ++i, ++compared) {
                const double difference = std::fabs(static_cast<double>(ourFeatures[compared]) - block[i]);
                largest = std::max(largest, difference);
                sum += difference;
            }
        }
    }
    std::printf("features compared value by value: %zu of %zu, largest difference %.3g, mean difference %.3g\n",
                compared, ourFeatures.size(), largest, compared ? sum / static_cast<double>(compared) : 0.0);
    // Written as !(a < b) so that a NaN mean also raises the warning. For example, a torch mean of
    // -10 allows a difference of up to 1e-3 × 10 + 1e-4 = 0.0101.
    if (ourFrames != torchFrames || !(std::fabs(ourMean - torchMean) < 1e-3 * std::fabs(torchMean) + 1e-4) ||
        compared != ourFeatures.size() || !(largest < 1e-2))
        std::printf("warning: the two sides disagree on the features\n");
    char what[64];
    // `snprintf` truncates the label to 63 characters rather than overflowing.
    std::snprintf(what, sizeof what, "log-mel, %g s of 16 kHz on one core", seconds);
    bench::printRatio(what, ourRuns, torchRuns,
                      torchVersion + " (set_num_threads(1), OMP/OPENBLAS_NUM_THREADS=1), torch.stft in blocks of " + std::to_string(torchBlock) +
                      " frames, |X|^2, mel matmul, log; blocks kept as they come");
    return 0;
}
