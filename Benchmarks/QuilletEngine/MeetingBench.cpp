// The meeting pipeline on a two-track call of 10 and 60 minutes with tiny stand-in models, for its time
// outside the models and its peak memory.
//
// MeetingOutsideTheModels runs in this process everything but the recogniser: decoding both tracks to
// disk, measuring and cleaning the echo, both diarization passes (the tests' function models, whose time
// is counted) and the labelling, echo-word removal and merging of the words the recogniser would give.
// MeetingCommand runs the engine's `meeting` command whole, as the application does, with the tests'
// tiny TorchScript recogniser and diarizer in a models folder, and samples its peak resident size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/Diarization.hpp"
#include "QuilletEngine/Echo.hpp"
#include "QuilletEngine/Meeting.hpp"
#include "QuilletEngine/SampleFile.hpp"
#include "QuilletEngine/Engine/PipelineModels.hpp"
#include "Support/BenchSupport.hpp"
#include "Support/Diarizer/TinyDiarizerModels.hpp"

namespace {

using namespace quillet;

constexpr double lag = 0.12;
constexpr std::int64_t rate = 16000;

// Every 20 s: 4 s of the call's low voice, 4 s of its high voice, then 6 s of the user; words are tones
// of 0.5 s (their pitch is the word, see PipelineModels) with 0.1 s between them. The microphone hears
// the call 120 ms late at 0.6 of its level.
struct Script {
    double seconds;
    std::vector<Word> call, user;

    explicit Script(double length) : seconds(length) {
        const char* low[] = {"agenda", "budget", "review"};
        const char* high[] = {"numbers", "project"};
        const char* own[] = {"hello", "there", "ready"};
        int n = 0;
        for (double block = 0; block + 20 <= seconds; block += 20) {
            for (double t = 0; t + 0.5 <= 4; t += 0.6) call.push_back({low[n++ % 3], block + t, block + t + 0.5, 0.75f});
            for (double t = 4.2; t + 0.5 <= 8; t += 0.6) call.push_back({high[n++ % 2], block + t, block + t + 0.5, 0.75f});
            for (double t = 10; t + 0.5 <= 16; t += 0.6) user.push_back({own[n++ % 3], block + t, block + t + 0.5, 0.75f});
        }
    }

    static float sample(const std::vector<Word>& words, double t) {
        const auto after = std::upper_bound(words.begin(), words.end(), t,
                                            [](double at, const Word& word) { return at < word.start; });
        if (after == words.begin() || t >= std::prev(after)->end) return 0.0f;
        const double frequency = 100.0 * test::wordLevel(std::prev(after)->text);
        return static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * frequency * t));
    }
    float system(std::int64_t i) const { return sample(call, static_cast<double>(i) / rate); }
    float mic(std::int64_t i) const {
        const double t = static_cast<double>(i) / rate;
        return sample(user, t) + 0.6f * sample(call, t - lag);
    }

    void write(const std::filesystem::path& path, bool microphone) const {
        Audio::writeWav(path, [&](const Audio::Emit& emit) {
            std::vector<float> block(static_cast<std::size_t>(rate));
            const auto total = static_cast<std::int64_t>(seconds * rate);
            for (std::int64_t at = 0; at < total; at += rate) {
                const auto count = std::min<std::int64_t>(rate, total - at);
                for (std::int64_t i = 0; i < count; ++i) {
                    block[static_cast<std::size_t>(i)] = microphone ? mic(at + i) : system(at + i);
                }
                emit(std::span<const float>(block.data(), static_cast<std::size_t>(count)));
            }
        });
    }
};

struct Fixture {
    Script script;
    bench::ScratchFolder scratch;
    std::filesystem::path mic = scratch.path() / "mic.wav", system = scratch.path() / "system.wav";

    explicit Fixture(double seconds) : script(seconds) {
        script.write(mic, true);
        script.write(system, false);
    }
};

void MeetingOutsideTheModels(benchmark::State& state) {
    const Fixture fixture(static_cast<double>(state.range(0)));
    const Script& script = fixture.script;
    vocalith::test::TinyDiarizerModels tiny;
    Diarization diarization;
    diarization.models = tiny.make();

    double modelSeconds = 0, cpuSeconds = 0, peak = 0, baseline = 0, lagMs = 0;
    std::size_t segments = 0, voices = 0;
    for (auto _ : state) {
        bench::resetPeakResident();
        baseline = bench::statusMegabytes("VmRSS:").value_or(0);
        *tiny.modelNanoseconds = 0;
        const double cpuStart = bench::processCpuSeconds();
        const auto system = SampleFile::decoding(fixture.system);
        const auto mic = SampleFile::decoding(fixture.mic);
        const auto points = Echo::lagPoints(*mic, *system);
        const auto cleaned = Echo::clean(mic, system, points, fixture.scratch.path() / "clean.wav");
        const auto callPass = diarization.call(system, std::nullopt);
        const auto roomPass = diarization.run(cleaned.track, std::nullopt);
        // What a recogniser hears on the microphone: the user, and the call again where the echo came through.
        std::vector<Word> micWords = script.user;
        for (Word word : script.call) {
            word.start += lag;
            word.end += lag;
            micWords.push_back(word);
        }
        std::sort(micWords.begin(), micWords.end(), [](const Word& a, const Word& b) { return a.start < b.start; });
        MeetingResult result;
        assembleMeeting(result, micWords, script.call, callPass, roomPass, cleaned.result);
        benchmark::DoNotOptimize(result);
        cpuSeconds = bench::processCpuSeconds() - cpuStart;
        modelSeconds = static_cast<double>(tiny.modelNanoseconds->load()) / 1e9;
        peak = bench::statusMegabytes("VmHWM:").value_or(0);
        segments = result.segments.size();
        voices = result.voices.size();
        lagMs = cleaned.result.lagMs.value_or(-1);
    }
    state.counters["modelSeconds"] = modelSeconds;  // CPU, summed over the diarizer's worker threads
    state.counters["cpuOutsideModels"] = cpuSeconds - modelSeconds;
    state.counters["peakAboveStartMB"] = peak - baseline;
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["voices"] = static_cast<double>(voices);
    state.counters["lagMs"] = lagMs;
}

void MeetingCommand(benchmark::State& state) {
    const Fixture fixture(static_cast<double>(state.range(0)));
    const auto models = fixture.scratch.path() / "Models";
    test::writeAsrModels(models);
    test::writeDiarizerModels(models);
    const auto output = fixture.scratch.path() / "meeting.json";
    bench::RunTime run;
    for (auto _ : state) {
        const auto timed = bench::timeProcess({QUILLET_ENGINE_PROGRAM, "meeting", "--mic", fixture.mic.string(), "--system",
                                               fixture.system.string(), "--models-dir", models.string(), "--output",
                                               output.string()},
                                              "/dev/null", true);
        if (!timed) {
            state.SkipWithError("the meeting command failed");
            return;
        }
        run = *timed;
    }
    state.counters["cpuSeconds"] = run.cpu;
    state.counters["peakMB"] = run.peakMiB;
    state.counters["documentKB"] = static_cast<double>(std::filesystem::file_size(output)) / 1024.0;
}

// Two lengths, to see whether the peak grows with the recording (run each alone for its own peak).
BENCHMARK(MeetingOutsideTheModels)->Arg(600)->Arg(3600)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(MeetingCommand)->Arg(600)->Arg(3600)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The stages' own debug and profiling lines would swamp the report.
    std::freopen("/dev/null", "w", stderr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
