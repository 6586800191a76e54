// The echo canceller against Speex and WebRTC on the same synthetic calls: echo return loss enhancement
// where only the far end talks (after the first 2 s), the near talker's level and clarity, and speed on
// one core. Each peer runs in several configurations; the speed ratios are taken against each peer's
// best configuration for the task, named in the output. The engine's `echo` command is timed as a whole
// process beside the in-memory loop. The calls are 30 s with a 120 ms echo path; speech-like generated
// talkers, and espeak-ng voices when the program is installed.

#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/Echo.hpp"
#include "QuilletEngine/EchoScene.hpp"
#include "Support/BenchSupport.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <unistd.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#ifndef QUILLET_ENGINE_PROGRAM
// Program the command benchmark launches; a build can define QUILLET_ENGINE_PROGRAM to point
// elsewhere.
#define QUILLET_ENGINE_PROGRAM "quillet-engine"
#endif

namespace {

using quillet::test::EchoScene;
// Sample rate of every scene; frame lengths, window starts and spurt positions below are all
// counted in samples at this rate.
constexpr int rate = quillet::test::sceneRate;
constexpr int speexFrame = 256;
// Handed to Speex as its tail length, so both cancellers cover the same span of echo: 16
// partitions of 256 samples is 4096.
constexpr int filterTaps = 4096;  // our filter: 16 partitions of 256

// ---- peers ---------------------------------------------------------------------------------------

// What the echo command does after decoding: find the lag along the call, then cancel.
std::vector<float> runQuillet(const EchoScene& scene) {
    // Both signals are wrapped as sample sources, the form the engine's lag finder and canceller
    // read.
    const vocalith::ArrayAudioSampleSource mic(scene.mic), far(scene.far);
    std::vector<float> out;
    out.reserve(scene.mic.size());
    // lagPoints runs first over the whole call and its result steers cancel; the cleaned pieces
    // come back through the callback and are appended in the order they arrive.
    quillet::Echo::cancel(mic, far, quillet::Echo::lagPoints(mic, far),
                          [&](const std::vector<float>& piece) { out.insert(out.end(), piece.begin(), piece.end()); });
    return out;
}

short toPcm(float x) { return static_cast<short>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f)); }

// Speex's echo calls here take 16-bit blocks, so each block is converted with toPcm, and the
// result is scaled back by 1/32767 to mirror that conversion.
std::vector<float> runSpeex(const EchoScene& scene, bool denoise) {
    SpeexEchoState* echo = speex_echo_state_init(speexFrame, filterTaps);
    int sampleRate = rate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &sampleRate);
    SpeexPreprocessState* pre = nullptr;
    // With denoise, the preprocessor is given the echo state so that it can suppress the echo the
    // canceller leaves behind.
    if (denoise) {
        pre = speex_preprocess_state_init(speexFrame, rate);
        speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    }
    // Zero-filled, so samples after the last whole block read as silence when scored.
    std::vector<float> out(scene.mic.size(), 0.0f);
    short mic[speexFrame], far[speexFrame], clean[speexFrame];
    // Only whole blocks are processed: with 1000 samples the blocks start at 0, 256 and 512, and
    // samples 768 to 999 stay zero.
    for (std::size_t b = 0; b + speexFrame <= scene.mic.size(); b += speexFrame) {
        for (int j = 0; j < speexFrame; ++j) {
            mic[j] = toPcm(scene.mic[b + j]);
            far[j] = toPcm(scene.far[b + j]);
        }
        speex_echo_cancellation(echo, mic, far, clean);
        // Runs in place on the cancelled block, after the canceller has updated the echo state the
        // preprocessor was given.
        if (pre != nullptr) speex_preprocess_run(pre, clean);
        for (int j = 0; j < speexFrame; ++j) out[b + j] = clean[j] / 32767.0f;
    }
    // The preprocessor goes first because it refers to the echo state.
    if (pre != nullptr) speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    return out;
}

// `extendedFilter` is WebRTC's long filter (32 partitions instead of 12) for paths it cannot pin down,
// about twice the work of its usual configuration.
std::vector<float> runWebRtc(const EchoScene& scene, bool toldDelay, bool extendedFilter) {
    // Delay-agnostic mode is on exactly when the delay is not told, so WebRTC has to estimate the
    // lag itself.
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(extendedFilter));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(!toldDelay));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    // Both signals come from one scene at one rate, so there is no clock drift to compensate.
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->Enable(true);
    // 10 ms frames, the frame length the AudioProcessing float interface takes.
    constexpr int frame = rate / 100;
    std::vector<float> out(scene.mic.size(), 0.0f);
    // scene.delay counts samples and is converted to whole milliseconds, truncated: 1925 samples
    // at 16000 Hz gives 120 ms. When the delay is not told, 0 is passed and WebRTC finds the delay
    // itself.
    const int delayMs = toldDelay ? static_cast<int>(scene.delay * 1000 / rate) : 0;
    for (std::size_t b = 0; b + frame <= scene.mic.size(); b += frame) {
        const float* far[1] = {scene.far.data() + b};
        // The far frame is analysed before the mic frame of the same instant is processed, so the
        // reference already holds the sound whose echo that mic frame carries.
        apm->AnalyzeReverseStream(far, frame, rate, webrtc::AudioProcessing::kMono);
        // Given again before every ProcessStream call, since the delay is reported frame by frame.
        apm->set_stream_delay_ms(delayMs);
        const float* mic[1] = {scene.mic.data() + b};
        // Written straight into out at the same offset, so out stays aligned with mic, and a
        // trailing partial frame stays zero.
        float* clean[1] = {out.data() + b};
        apm->ProcessStream(mic, frame, rate, webrtc::AudioProcessing::kMono, rate, webrtc::AudioProcessing::kMono, clean);
    }
    return out;
}

// ---- espeak-ng talkers ---------------------------------------------------------------------------

std::vector<float> readWav(const std::filesystem::path& path, int& fileRate) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples;
    // Skips the 12-byte RIFF header, then walks the chunks: each is a 4-byte id and a 4-byte size,
    // then a body padded to an even length.
    std::size_t at = 12;
    // Defaults in case no fmt chunk comes before the data.
    int channels = 1, bits = 16;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const std::string id(bytes.data() + at, 4);
        const std::size_t body = at + 8;
        // Within the fmt body, channels sit at offset 2, the sample rate at 4 and bits per sample
        // at 14.
        if (id == "fmt " && body + 16 <= bytes.size()) {
            std::uint16_t c = 0, b = 0;
            std::uint32_t r = 0;
            std::memcpy(&c, bytes.data() + body + 2, 2);
            std::memcpy(&r, bytes.data() + body + 4, 4);
            std::memcpy(&b, bytes.data() + body + 14, 2);
            channels = c;
            fileRate = static_cast<int>(r);
            bits = b;
        } else if (id == "data") {
            // espeak-ng writes the data size as unknown when streaming: take what is there.
            const std::size_t end = std::min<std::size_t>(bytes.size(), size == 0xFFFFFFFFu || size == 0 ? bytes.size() : body + size);
            // Only 16-bit samples are decoded; any other format gives an empty result, which
            // espeak treats as failure.
            if (bits != 16 || channels < 1) return {};
            // Steps one frame (2 bytes times channels) at a time and keeps the first channel: with
            // stereo, only the first 2 bytes of each 4-byte frame are read.
            for (std::size_t p = body; p + 2 * channels <= end; p += 2 * channels) {
                std::int16_t v = 0;
                std::memcpy(&v, bytes.data() + p, 2);
                // Dividing by 32768 maps -32768 to exactly -1.
                samples.push_back(v / 32768.0f);
            }
            // Reading stops at the data chunk; any chunk after it is ignored.
            break;
        }
        // Moves past the body and its pad byte: a 7-byte body is followed by the next chunk 8
        // bytes later.
        at = body + size + (size & 1);
    }
    return samples;
}

// Windowed-sinc rate conversion, good enough for a test talker.
std::vector<float> resample(const std::vector<float>& x, int from, int to) {
    if (from == to) return x;
    // Input samples per output sample; output n is centred at input position n times ratio, so
    // from 22050 to 16000 (ratio 1.378) output 10 is centred at input 13.78.
    const double ratio = static_cast<double>(from) / to;
    // When downsampling, the low-pass cutoff drops to 1/ratio of the input band to keep out
    // aliasing, with a 0.95 margin either way; multiplying each tap by cutoff keeps the passband
    // gain at one.
    const double cutoff = std::min(1.0, 1.0 / ratio) * 0.95;
    // 24 taps on each side of the centre, so each output sample weighs 48 input samples.
    const int half = 24;
    std::vector<float> y(static_cast<std::size_t>(static_cast<double>(x.size()) / ratio));
    for (std::size_t n = 0; n < y.size(); ++n) {
        const double t = static_cast<double>(n) * ratio;
        const auto centre = static_cast<long>(std::floor(t));
        double sum = 0.0;
        for (long k = centre - half + 1; k <= centre + half; ++k) {
            // Taps that fall past either end of the input count as zero.
            if (k < 0 || k >= static_cast<long>(x.size())) continue;
            const double d = t - static_cast<double>(k);
            const double sinc = std::fabs(d) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * cutoff * d) / (std::numbers::pi * cutoff * d);
            // Hann window: 1 at the centre, falling to 0 at half taps away.
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * d / half);
            sum += x[static_cast<std::size_t>(k)] * cutoff * sinc * window;
        }
        y[n] = static_cast<float>(sum);
    }
    return y;
}

std::vector<float> espeak(const std::string& voice, const std::string& text) {
    // The voice and the process id go into the file name so that the two voices, and two benchmark
    // processes running at once, do not share a file.
    const std::filesystem::path file = std::filesystem::temp_directory_path() / ("echo-bench-" + voice + "-" + std::to_string(getpid()) + ".wav");
    // -s 165 sets the speaking rate in words per minute and -w writes a WAV file; espeak-ng's
    // messages are thrown away.
    const std::string command = "espeak-ng -v " + voice + " -s 165 -w '" + file.string() + "' \"" + text + "\" 2>/dev/null";
    // A nonzero status, such as when espeak-ng is not installed, gives an empty talker, and main
    // then leaves the speech scene out.
    if (std::system(command.c_str()) != 0) return {};
    int fileRate = 0;
    const std::vector<float> samples = readWav(file, fileRate);
    std::filesystem::remove(file);
    if (samples.empty() || fileRate <= 0) return {};
    return resample(samples, fileRate, rate);
}

// Lays a recording into the talk spurts one after the other, at the given level while talking.
std::vector<float> intoSpurts(const std::vector<float>& voice, const std::vector<std::pair<double, double>>& spurts, double seconds, double rms) {
    // Silent outside the spurts.
    std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0f);
    std::size_t from = 0;
    double energy = 0.0;
    std::size_t count = 0;
    // Spurts are (start, end) pairs in seconds; the recording is read on from where the last spurt
    // stopped and wraps around when it runs out, so a 10 s recording filling 12 s of spurts
    // repeats its first 2 s.
    for (const auto& [a, b] : spurts) {
        for (auto i = static_cast<std::size_t>(a * rate); i < std::min(out.size(), static_cast<std::size_t>(b * rate)); ++i) {
            out[i] = voice[from++ % voice.size()];
            energy += static_cast<double>(out[i]) * out[i];
            ++count;
        }
    }
    // Scales so the RMS over the talking samples alone equals rms, so silence does not pull the
    // level down: energy 4 over 400 samples is RMS 0.1, and a target of 0.06 gives scale 0.6. The
    // floors keep a zero count or a silent recording from dividing by zero.
    const double scale = rms / std::sqrt(std::max(energy / std::max<std::size_t>(count, 1), 1e-20));
    for (float& v : out) v = static_cast<float>(v * scale);
    return out;
}

const char* farText =
    "Thanks everyone for joining. Let's start with the quarterly numbers, which came in a little ahead of plan. "
    "Revenue grew eleven percent, mostly from the new enterprise contracts, while support costs stayed flat. "
    "The team in Lisbon shipped the billing migration two weeks early, and we saw no customer-facing incidents. "
    "Next, the hiring plan: we want two more engineers for the platform group and one designer before October. "
    "Finally, please send me your risks for the launch by Friday so that we can review them together next week.";
const char* nearText =
    "Sorry to jump in, could you repeat the revenue figure? Yes, that matches what finance told us. "
    "I can take the action item on the launch risks and share a draft tomorrow morning.";

// ---- measurement ---------------------------------------------------------------------------------

// Median over 100 ms windows (inside far-end-only stretches after 2 s, far end audible) of the
// per-window enhancement: less dominated by a few bad stretches than the energy ratio.
double medianWindowErleDb(const EchoScene& scene, const std::vector<float>& out) {
    std::vector<double> values;
    // Windows of 1600 samples that do not overlap, starting at 2 s; a partial window at the end is
    // skipped.
    for (std::size_t start = 2 * rate; start + 1600 <= out.size(); start += 1600) {
        double mic = 0.0, left = 0.0, far = 0.0;
        bool inside = true;
        // The scan stops at the first sample where the far end is not talking alone, and that
        // window is dropped.
        for (std::size_t i = start; i < start + 1600 && inside; ++i) {
            inside = scene.farTalks(i) && !scene.nearTalks(i);
            mic += static_cast<double>(scene.mic[i]) * scene.mic[i];
            left += static_cast<double>(out[i]) * out[i];
            far += static_cast<double>(scene.far[i]) * scene.far[i];
        }
        // Far energy below 0.16 in a window is too quiet to count: over 1600 samples that is a
        // mean square of 1e-4, an RMS of 0.01.
        if (!inside || far < 0.16) continue;
        // Mic energy over the energy left in the output, in dB: 1 over 0.01 is 20 dB. The floor
        // keeps a silent output from taking the log of zero.
        values.push_back(10.0 * std::log10(mic / std::max(left, 1e-20)));
    }
    if (values.empty()) return 0.0;
    // A partial sort to the middle; with an even count this takes the upper middle value, so of 6
    // values it takes the 4th smallest.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// One canceller's scores on one scene; realTime is the median wall seconds spent per second of
// call.
struct Row {
    double erle = 0.0, erleMedian = 0.0, nearLevel = 0.0, doubleTalk = 0.0, realTime = 0.0;
};
std::map<std::string, std::map<std::string, Row>> table;  // scene -> canceller -> row
// Run i of every scene is added into entry i, so each entry is the time one run takes over all the
// calls.
std::map<std::string, std::vector<bench::RunTime>> runTimes;  // canceller -> per run, summed over scenes
// The order in which the summary prints scenes and cancellers.
std::vector<std::string> sceneOrder, peerOrder;

struct Scene {
    std::string name;
    EchoScene scene;
    // WAV copies of the scene's signals, written by main for the echo command to read.
    std::filesystem::path micFile, farFile;
};

void record(benchmark::State& state, const Scene& scene, const std::string& peer, const std::vector<float>& out,
            const std::vector<bench::RunTime>& runs) {
    Row row;
    row.erle = quillet::test::erleDb(scene.scene, out);
    row.erleMedian = medianWindowErleDb(scene.scene, out);
    row.nearLevel = quillet::test::nearLevelDb(scene.scene, out);
    row.doubleTalk = quillet::test::doubleTalkDb(scene.scene, out);
    // Median wall time of the runs, divided by the call's length.
    row.realTime = bench::median(bench::walls(runs)) / scene.scene.seconds;
    state.counters["ERLE_dB"] = row.erle;
    state.counters["ERLE_med_dB"] = row.erleMedian;
    state.counters["near_dB"] = row.nearLevel;
    state.counters["dtalk_dB"] = row.doubleTalk;
    state.counters["xRT"] = row.realTime;
    table[scene.name][peer] = row;
    std::vector<bench::RunTime>& total = runTimes[peer];
    // Grows to the longest list of runs; a shorter list adds into the first entries only.
    total.resize(std::max(total.size(), runs.size()));
    for (size_t i = 0; i < runs.size(); ++i) {
        total[i].wall += runs[i].wall;
        total[i].cpu += runs[i].cpu;
    }
}

void measure(benchmark::State& state, const Scene* scene, const std::string& peer,
             const std::function<std::vector<float>(const EchoScene&)>& cancel) {
    std::vector<float> out;
    std::vector<bench::RunTime> runs;
    for (auto _ : state) {
        // Only the cancel call is timed; the output of the last iteration is the one that gets
        // scored.
        runs.push_back(bench::timeInProcess([&] { out = cancel(scene->scene); }));
        benchmark::DoNotOptimize(out.data());
        // With manual time, the benchmark reports this in-process wall time.
        state.SetIterationTime(runs.back().wall);
    }
    record(state, *scene, peer, out, runs);
}

// The echo command as a user runs it: a whole process that decodes both files, cleans and writes a WAV.
void measureCommand(benchmark::State& state, const Scene* scene, const std::filesystem::path& folder) {
    // Overwritten on each run; the last run's file is read back and scored.
    const std::filesystem::path out = folder / (scene->name + "-clean.wav");
    std::vector<bench::RunTime> runs;
    for (auto _ : state) {
        const auto run = bench::timeProcess({QUILLET_ENGINE_PROGRAM, "echo", "--mic", scene->micFile.string(), "--system",
                                             scene->farFile.string(), "--out", out.string()});
        // A failed run ends this benchmark with an error, and no row or times are recorded for it.
        if (!run) {
            state.SkipWithError("the echo command failed");
            return;
        }
        runs.push_back(*run);
        state.SetIterationTime(run->wall);
    }
    // Scored like the in-memory runs, from the WAV the command wrote.
    record(state, *scene, "quillet-command", quillet::Audio::monoSamples(out), runs);
}

struct Canceller {
    std::string name;
    // Configurations that share a peer compete with each other in bestOf.
    std::string peer;           // "" for ours
    std::string configuration;  // as the summary names it
    std::function<std::vector<float>(const EchoScene&)> run;
};

// Averages the chosen column over the scenes that have a row for this canceller, and gives 0 if
// none has one.
double meanOverScenes(const std::string& canceller, double Row::*field) {
    double sum = 0.0;
    int count = 0;
    for (const std::string& s : sceneOrder) {
        const auto found = table[s].find(canceller);
        if (found == table[s].end()) continue;
        sum += found->second.*field;
        ++count;
    }
    return count ? sum / count : 0.0;
}

// A peer's best configuration for the task: the fastest of those whose echo reduction (the median
// over windows, averaged over the calls) is within 1 dB of that peer's best reduction.
const Canceller* bestOf(const std::vector<Canceller>& cancellers, const std::string& peer) {
    // First pass: the peer's best mean ERLE. Second pass: of the configurations within 1 dB of it
    // (with a best of 20.3, 19.5 qualifies and 19.2 does not), the one with the lowest median
    // summed wall time; on a tie the earlier listed one stays.
    double bestErle = -1e9;
    for (const Canceller& c : cancellers)
        if (c.peer == peer) bestErle = std::max(bestErle, meanOverScenes(c.name, &Row::erleMedian));
    const Canceller* best = nullptr;
    for (const Canceller& c : cancellers) {
        if (c.peer != peer || meanOverScenes(c.name, &Row::erleMedian) < bestErle - 1.0) continue;
        if (!best || bench::median(bench::walls(runTimes[c.name])) < bench::median(bench::walls(runTimes[best->name])))
            best = &c;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // Speed is compared on one core.
    bench::pinToOneCore();
    // 5 is the default handed to runCount; each benchmark runs exactly this many iterations.
    const int runs = bench::runCount(5);
    // Holds the WAV files for the command benchmark while main runs.
    const bench::ScratchFolder scratch;

    // Static, and filled before any benchmark is registered, because the registrations keep
    // pointers to its elements; growing it afterwards could move them.
    static std::vector<Scene> scenes;
    // Three generated calls from seeds 1, 2 and 3, each 30 s long with a 120 ms echo path.
    for (std::uint64_t seed : {1, 2, 3}) scenes.push_back({"synthetic-" + std::to_string(seed), quillet::test::makeScene(30.0, 120.0, seed), {}, {}});
    const std::vector<float> farVoice = espeak("en-us", farText);
    // A different voice from the far talker, so the two talkers do not sound alike.
    const std::vector<float> nearVoice = espeak("en-gb+f3", nearText);
    if (!farVoice.empty() && !nearVoice.empty()) {
        EchoScene scene = quillet::test::sceneLayout(30.0, 120.0);
        // Both recordings are laid into the layout's spurts, the far talker at an RMS of 0.1 while
        // talking and the near talker at 0.06.
        quillet::test::assemble(scene, intoSpurts(farVoice, scene.farSpurts, 30.0, 0.1), intoSpurts(nearVoice, scene.nearSpurts, 30.0, 0.06), 9);
        scenes.push_back({"espeak", std::move(scene), {}, {}});
    } else {
        std::fprintf(stderr, "espeak-ng not available: the speech scene is left out\n");
    }
    for (Scene& scene : scenes) {
        scene.micFile = scratch.path() / (scene.name + "-mic.wav");
        scene.farFile = scratch.path() / (scene.name + "-far.wav");
        // The command reads the same audio that the in-memory runs get.
        quillet::Audio::writeWav(scene.micFile, [&](const quillet::Audio::Emit& emit) { emit(scene.scene.mic); });
        quillet::Audio::writeWav(scene.farFile, [&](const quillet::Audio::Emit& emit) { emit(scene.scene.far); });
    }

    static const std::vector<Canceller> cancellers = {
        {"quillet", "", "finds the lag, then cancels", runQuillet},
        {"speex", "speex", "speexdsp, frame 256, 4096 taps, canceller alone", [](const EchoScene& s) { return runSpeex(s, false); }},
        {"speex+denoise", "speex", "speexdsp, frame 256, 4096 taps, with its preprocessor's residual echo suppression",
         [](const EchoScene& s) { return runSpeex(s, true); }},
        {"webrtc-told-lag", "webrtc-told-lag", "WebRTC AEC told the delay, usual filter (extended filter off)",
         [](const EchoScene& s) { return runWebRtc(s, true, false); }},
        {"webrtc-told-lag+ext", "webrtc-told-lag", "WebRTC AEC told the delay, extended filter on",
         [](const EchoScene& s) { return runWebRtc(s, true, true); }},
        {"webrtc-finds-lag", "webrtc-finds-lag", "WebRTC AEC, delay-agnostic, usual filter (extended filter off)",
         [](const EchoScene& s) { return runWebRtc(s, false, false); }},
        {"webrtc-finds-lag+ext", "webrtc-finds-lag", "WebRTC AEC, delay-agnostic, extended filter on",
         [](const EchoScene& s) { return runWebRtc(s, false, true); }},
    };
    // The command's row comes last in each scene's block.
    for (const Canceller& c : cancellers) peerOrder.push_back(c.name);
    peerOrder.push_back("quillet-command");
    for (const Scene& scene : scenes) {
        sceneOrder.push_back(scene.name);
        for (const Canceller& c : cancellers) {
            // Each benchmark gets a pointer into the static scenes and reports manual time in
            // milliseconds.
            benchmark::RegisterBenchmark(("echo/" + scene.name + "/" + c.name).c_str(), measure, &scene, c.name, c.run)
                ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(runs);
        }
        benchmark::RegisterBenchmark(("echo/" + scene.name + "/quillet-command").c_str(), measureCommand, &scene, scratch.path())
            ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(runs);
    }

    // A benchmark left out by a filter records no row, so the table and ratios below cover only
    // what ran.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-14s %-21s %9s %12s %9s %10s %9s\n", "scene", "canceller", "ERLE dB", "ERLE med dB", "near dB", "dtalk dB", "x RT");
    for (const std::string& s : sceneOrder) {
        for (const std::string& p : peerOrder) {
            const auto found = table[s].find(p);
            if (found == table[s].end()) continue;
            const Row& r = found->second;
            std::printf("%-14s %-21s %9.1f %12.1f %9.2f %10.1f %9.5f\n", s.c_str(), p.c_str(), r.erle, r.erleMedian, r.nearLevel, r.doubleTalk, r.realTime);
        }
    }
    std::printf("(x RT: median seconds per second of call over %d runs; quillet-command is the engine's echo command as a whole process)\n\n", runs);

    // Only the calls that ran (a --benchmark_filter may leave some out).
    const auto calls = static_cast<size_t>(std::count_if(sceneOrder.begin(), sceneOrder.end(),
                                                         [](const std::string& s) { return table[s].count("quillet") > 0; }));
    // Each call is 30 s, the length given to the scenes above.
    const double callSeconds = 30.0 * static_cast<double>(calls);
    char what[160];
    // One ratio per peer, taking quillet's in-memory times against the times of that peer's best
    // configuration.
    for (const std::string peer : {"speex", "webrtc-told-lag", "webrtc-finds-lag"}) {
        const Canceller* best = bestOf(cancellers, peer);
        if (!best) continue;
        std::snprintf(what, sizeof what, "echo cancelling in memory, %zu calls of 30 s, one core, vs %s", calls, peer.c_str());
        bench::printRatio(what, runTimes["quillet"], runTimes[best->name],
                          best->name + ": " + best->configuration + " (best for the task: fastest within 1 dB of its best ERLE)");
    }
    // Both are medians of the times summed over the calls; their difference per call is what the
    // whole process adds beyond the loop: 0.9 s against 1.5 s over 3 calls is 0.2 s per call.
    const double loop = bench::median(bench::walls(runTimes["quillet"]));
    const double command = bench::median(bench::walls(runTimes["quillet-command"]));
    std::printf("figure | echo, %zu calls of 30 s | in-memory loop %.5f x RT (%.3f s), echo command as a whole process %.5f x RT"
                " (%.3f s; %.3f s per call of fixed cost beyond the loop) | medians of %d runs\n",
                calls, loop / callSeconds, loop, command / callSeconds, command,
                (command - loop) / static_cast<double>(calls), runs);
    return 0;
}
