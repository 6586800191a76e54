// The meeting pipeline on a one-hour two-track call with tiny stand-in models, for the time it spends
// outside the models and its peak memory: decoding both tracks to disk, measuring and cleaning the echo,
// both diarization passes, and the labelling, echo-word removal and merging of an hour of words. The
// recogniser is left out (its long-audio path is not in the engine yet): the words it would give are
// made from the script of the fixture.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/Diarization.hpp"
#include "QuilletEngine/Echo.hpp"
#include "QuilletEngine/Meeting.hpp"
#include "QuilletEngine/SampleFile.hpp"
#include "Support/BenchSupport.hpp"
#include "Support/Diarizer/TinyDiarizerModels.hpp"

namespace {

using namespace quillet;

constexpr double lag = 0.12;
constexpr std::int64_t rate = 16000;

// Every 20 s: 8 s of the call (its two voices taking turns), then 6 s of the user, then quiet. Words are
// 0.5 s tones with 0.1 s gaps.
struct Script {
    double seconds;
    std::vector<Word> call, user;

    explicit Script(double length) : seconds(length) {
        for (double block = 0; block + 20 <= seconds; block += 20) {
            for (double t = 0; t < 8; t += 0.6) call.push_back({"call", block + t, block + t + 0.5, 0.9f});
            for (double t = 10; t < 16; t += 0.6) user.push_back({"user", block + t, block + t + 0.5, 0.9f});
        }
        for (std::size_t i = 0; i < call.size(); ++i) call[i].text = "w" + std::to_string(i % 50);
        for (std::size_t i = 0; i < user.size(); ++i) user[i].text = "u" + std::to_string(i % 50);
    }

    static float tone(double t, double frequency) {
        return static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * frequency * t));
    }
    // The call's first voice is low, its second high; the user is low.
    float system(std::int64_t i) const {
        const double t = static_cast<double>(i) / rate, inBlock = std::fmod(t, 20.0);
        if (inBlock >= 8 || std::fmod(inBlock, 0.6) >= 0.5) return 0.0f;
        return tone(t, inBlock < 4 ? 200.0 : 1200.0);
    }
    float mic(std::int64_t i) const {
        const double t = static_cast<double>(i) / rate, inBlock = std::fmod(t, 20.0);
        float own = 0.0f;
        if (inBlock >= 10 && inBlock < 16 && std::fmod(inBlock - 10, 0.6) < 0.5) own = tone(t, 300.0);
        const auto echoAt = i - static_cast<std::int64_t>(lag * rate);
        return own + (echoAt >= 0 ? 0.6f * system(echoAt) : 0.0f);
    }

    void write(const std::filesystem::path& path, bool microphone) const {
        Audio::writeWav(path, [&](const Audio::Emit& emit) {
            std::vector<float> block(static_cast<std::size_t>(rate));
            const auto total = static_cast<std::int64_t>(seconds * rate);
            for (std::int64_t at = 0; at < total; at += rate) {
                const auto count = std::min<std::int64_t>(rate, total - at);
                for (std::int64_t i = 0; i < count; ++i) block[static_cast<std::size_t>(i)] = microphone ? mic(at + i) : system(at + i);
                emit(std::span<const float>(block.data(), static_cast<std::size_t>(count)));
            }
        });
    }
};

void MeetingOutsideTheModels(benchmark::State& state) {
    const Script script(static_cast<double>(state.range(0)));
    bench::ScratchFolder scratch;
    const auto micPath = scratch.path() / "mic.wav", systemPath = scratch.path() / "system.wav";
    script.write(micPath, true);
    script.write(systemPath, false);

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
        const auto system = SampleFile::decoding(systemPath);
        const auto mic = SampleFile::decoding(micPath);
        const auto points = Echo::lagPoints(*mic, *system);
        const auto cleaned = Echo::clean(mic, system, points, scratch.path() / "clean.wav");
        const auto callPass = diarization.call(system, std::nullopt);
        const auto roomPass = diarization.run(cleaned.track, std::nullopt);
        // The words heard on the microphone: the user's, and the call's again where the echo came through.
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
    state.counters["modelSeconds"] = modelSeconds;  // summed over the diarizer's worker threads
    state.counters["cpuOutsideModels"] = cpuSeconds - modelSeconds;
    state.counters["peakAboveStartMB"] = peak - baseline;
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["voices"] = static_cast<double>(voices);
    state.counters["lagMs"] = lagMs;
}

// Two lengths, to see whether the peak grows with the recording (run each alone for its own peak).
BENCHMARK(MeetingOutsideTheModels)->Arg(600)->Arg(3600)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The stages' own debug and profiling lines would swamp the report.
    std::freopen("/dev/null", "w", stderr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
