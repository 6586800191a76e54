// Start-up of the engine beside a bare C++ program, and the mix of two one-hour tracks beside ffmpeg's
// amix of the same files as the peer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "QuilletEngine/Audio.hpp"
#include "Support/BenchSupport.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& fixtureFolder() {
    static const fs::path folder = [] {
        const fs::path dir = fs::temp_directory_path() / ("quillet-engine-bench-" + std::to_string(getpid()));
        fs::create_directories(dir);
        constexpr std::int64_t hour = 3600LL * quillet::Audio::sampleRate;
        for (const auto& [name, hz] : {std::pair{"mic.wav", 220.0}, std::pair{"system.wav", 330.0}}) {
            quillet::Audio::writeWav(dir / name, [hz](const quillet::Audio::Emit& emit) {
                std::vector<float> block(quillet::Audio::sampleRate);
                for (std::int64_t at = 0; at < hour; at += static_cast<std::int64_t>(block.size())) {
                    for (std::size_t i = 0; i < block.size(); ++i) {
                        block[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * double(at + i) /
                                                                      quillet::Audio::sampleRate));
                    }
                    emit(block);
                }
            });
        }
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(fixtureFolder(), ignored);
        });
        return dir;
    }();
    return folder;
}

// Start-up as a whole process (the application starts one per job) beside a bare C++ program started the
// same way in the same run: heavy libraries are opened on first use, so a command that needs none of them
// should cost little more than the bare program. The two take turns, each going first every other round,
// so that machine load falls on both alike; the ratio is of the medians.
void startupAgainstBareProgram(benchmark::State& state, std::vector<std::string> engineWords) {
    // A models folder that does not exist, so that `models status` reads no user data.
    setenv("QUILLET_MODELS_DIR",
           (fs::temp_directory_path() / ("quillet-engine-bench-models-" + std::to_string(getpid()))).c_str(),
           1);
    engineWords.insert(engineWords.begin(), QUILLET_ENGINE_PROGRAM);
    const std::vector<std::string> bareWords{QUILLET_BARE_PROGRAM};
    std::vector<bench::RunTime> engine, bare;
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool engineNow = (turn == 0) == (round % 2 == 0);
            const auto run = bench::timeProcess(engineNow ? engineWords : bareWords);
            if (!run) {
                state.SkipWithError("a program failed");
                return;
            }
            (engineNow ? engine : bare).push_back(*run);
        }
        ++round;
    }
    std::string command;
    for (std::size_t i = 1; i < engineWords.size(); ++i) command += " " + engineWords[i];
    bench::printRatio(
        "start-up: quillet-engine" + command, engine, bare,
        "bare C++ program printing one line through iostream, same compiler, flags and C++ runtime link");
    const double engineMs = 1000 * bench::median(bench::walls(engine)),
                 bareMs = 1000 * bench::median(bench::walls(bare));
    state.counters["engine_ms"] = engineMs;
    state.counters["bare_cpp_ms"] = bareMs;
    state.counters["engine_over_bare_cpp"] = engineMs / bareMs;
}

void BM_VersionAgainstBareCppProgram(benchmark::State& state) {
    startupAgainstBareProgram(state, {"--version"});
}
void BM_ModelsStatusAgainstBareCppProgram(benchmark::State& state) {
    startupAgainstBareProgram(state, {"models", "status"});
}

BENCHMARK(BM_VersionAgainstBareCppProgram)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelsStatusAgainstBareCppProgram)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::vector<bench::RunTime> mixOurs, mixPeer;

constexpr const char* ffmpegAmix = "ffmpeg -filter_complex amix=inputs=2 -ac 1 -ar 16000 -c:a aac -b:a 32k";

// The engine's mix of two one-hour tracks, and the peer: the same two files mixed and encoded to
// 16 kHz mono AAC at 32 kbit/s by ffmpeg. Whole processes, taking turns, each going first every other
// round, at least three rounds (QUILLET_BENCH_RUNS for more).
void BM_MixTwoOneHourTracksAgainstFfmpeg(benchmark::State& state) {
    const fs::path dir = fixtureFolder();
    const std::vector<std::string> engine{
        QUILLET_ENGINE_PROGRAM, "mix",   "--mic",           dir / "mic.wav", "--system",
        dir / "system.wav",     "--out", dir / "engine.m4a"};
    const std::vector<std::string> ffmpeg{"ffmpeg",
                                          "-loglevel",
                                          "error",
                                          "-y",
                                          "-i",
                                          dir / "mic.wav",
                                          "-i",
                                          dir / "system.wav",
                                          "-filter_complex",
                                          "amix=inputs=2",
                                          "-ac",
                                          "1",
                                          "-ar",
                                          "16000",
                                          "-c:a",
                                          "aac",
                                          "-b:a",
                                          "32k",
                                          dir / "ffmpeg.m4a"};
    const int rounds = std::max(3, bench::runCount(3));
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool engineNow = (turn == 0) == (round % 2 == 0);
                const auto run = bench::timeProcess(engineNow ? engine : ffmpeg);
                if (!run) {
                    state.SkipWithError(engineNow ? "the engine failed" : "ffmpeg is not available");
                    return;
                }
                (engineNow ? mixOurs : mixPeer).push_back(*run);
            }
        }
    }
    state.counters["engine_s"] = bench::median(bench::walls(mixOurs));
    state.counters["ffmpeg_s"] = bench::median(bench::walls(mixPeer));
}
BENCHMARK(BM_MixTwoOneHourTracksAgainstFfmpeg)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!mixOurs.empty() || !mixPeer.empty()) {
        bench::printRatio("mix of two one-hour 16 kHz tracks to AAC, whole processes", mixOurs, mixPeer,
                          ffmpegAmix);
    }
    return 0;
}
