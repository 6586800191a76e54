// Start-up of the engine beside a bare C++ program, and the mix of two one-hour tracks beside ffmpeg's
// amix of the same files as the peer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "QuilletEngine/Audio.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a program with its output discarded; returns its exit status (-1 when it could not run).
int runQuietly(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
                        block[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * double(at + i) / quillet::Audio::sampleRate));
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Start-up as a whole process (the application starts one per job) beside a bare C++ program started the
// same way in the same run: heavy libraries are opened on first use, so a command that needs none of them
// should cost little more than the bare program. The two take turns, each going first every other round,
// so that machine load falls on both alike; the ratio is of the medians.
void startupAgainstBareProgram(benchmark::State& state, std::vector<std::string> engineWords) {
    // A models folder that does not exist, so that `models status` reads no user data.
    setenv("QUILLET_MODELS_DIR", (fs::temp_directory_path() / ("quillet-engine-bench-models-" + std::to_string(getpid()))).c_str(), 1);
    engineWords.insert(engineWords.begin(), QUILLET_ENGINE_PROGRAM);
    const std::vector<std::string> bareWords{QUILLET_BARE_PROGRAM};
    std::vector<double> engine, bare;
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool engineNow = (turn == 0) == (round % 2 == 0);
            const auto start = std::chrono::steady_clock::now();
            const int status = runQuietly(engineNow ? engineWords : bareWords);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (status != 0) {
                state.SkipWithError("a program failed");
                return;
            }
            (engineNow ? engine : bare).push_back(ms);
        }
        ++round;
    }
    std::string command;
    for (std::size_t i = 1; i < engineWords.size(); ++i) command += " " + engineWords[i];
    std::printf("ratio | start-up: quillet-engine%s | ours %.2f ms, peer %.2f ms, ours/peer %.3f | medians of %zu and "
                "%zu runs | peer: bare C++ program printing one line through iostream, same compiler and flags\n",
                command.c_str(), median(engine), median(bare), median(engine) / median(bare), engine.size(), bare.size());
    std::fflush(stdout);
    state.counters["engine_ms"] = median(engine);
    state.counters["bare_cpp_ms"] = median(bare);
    state.counters["engine_over_bare_cpp"] = median(engine) / median(bare);
}

void BM_VersionAgainstBareCppProgram(benchmark::State& state) { startupAgainstBareProgram(state, {"--version"}); }
void BM_ModelsStatusAgainstBareCppProgram(benchmark::State& state) {
    startupAgainstBareProgram(state, {"models", "status"});
}

BENCHMARK(BM_VersionAgainstBareCppProgram)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelsStatusAgainstBareCppProgram)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MixTwoOneHourTracks(benchmark::State& state) {
    const fs::path dir = fixtureFolder();
    for (auto _ : state) {
        if (runQuietly({QUILLET_ENGINE_PROGRAM, "mix", "--mic", dir / "mic.wav", "--system", dir / "system.wav",
                        "--out", dir / "engine.m4a"}) != 0) {
            state.SkipWithError("the engine failed");
        }
    }
}
BENCHMARK(BM_MixTwoOneHourTracks)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The peer: the same two files mixed and encoded to 16 kHz mono AAC at 32 kbit/s by ffmpeg.
void BM_FfmpegAmixTwoOneHourTracks(benchmark::State& state) {
    const fs::path dir = fixtureFolder();
    for (auto _ : state) {
        if (runQuietly({"ffmpeg", "-loglevel", "error", "-y", "-i", dir / "mic.wav", "-i", dir / "system.wav",
                        "-filter_complex", "amix=inputs=2", "-ac", "1", "-ar", "16000", "-c:a", "aac", "-b:a", "32k",
                        dir / "ffmpeg.m4a"}) != 0) {
            state.SkipWithError("ffmpeg is not available");
        }
    }
}
BENCHMARK(BM_FfmpegAmixTwoOneHourTracks)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
