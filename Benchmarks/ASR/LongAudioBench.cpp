// The chunked transcriber over two hours of frame-coded audio (one token id per 1,280-sample encoder
// frame, models that read it back; see the recogniser's tests). Three figures:
// - the CPU time spent outside the models per hour of audio, with one worker: planning, reading, the decoder
//   loop around the models, merging and seam repair;
// - the speed-up of four workers over one when each joint call costs 40 µs of work, as a real joint does;
// - the peak memory of the disk-backed road for 30 minutes and for two hours of audio.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "Support/BenchSupport.hpp"
#include "Support/FrameCodedModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

namespace {

using namespace vocalith;
using namespace platform::ml;

// 90,000 frames of 1,280 samples make 115,200,000 samples, which is 7,200 s or two hours at 16
// kHz; each frame covers 0.08 s.
constexpr int64_t twoHoursFrames = 90000;

// This is atomic because the model wrappers add to it from whichever threads call them.
// BM_OutsideTheModelsPerHour resets it to zero before each run.
std::atomic<int64_t> modelNanoseconds{0};

// Reads only the calling thread's CPU clock, so a model call is charged only for its own thread's
// work and not for other workers running at the same time.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs another model and adds the CPU time it takes to `modelNanoseconds`: a shared machine stretches
// wall times, CPU times much less.
class TimedModel final : public Model {
public:
    explicit TimedModel(std::shared_ptr<Model> inner)
        : Model(inner->description(), inner->configuration()), inner_(std::move(inner)) {}

protected:
    // The inner prediction is timed between two reads of this thread's CPU clock. The difference
    // is converted to whole nanoseconds and added to the shared total.
    FeatureProvider run(const FeatureProvider& inputs, ModelState*, const PredictionOptions& options) const override {
        const double start = threadCpuSeconds();
        FeatureProvider outputs = inner_->prediction(inputs, options);
        modelNanoseconds += static_cast<int64_t>((threadCpuSeconds() - start) * 1e9);
        return outputs;
    }

private:
    std::shared_ptr<Model> inner_;
};

// Only the worker count varies between callers; everything else is the same for all three
// benchmarks, so their figures describe the same recogniser.
ASRConfig configWith(int64_t workers) {
    TdtConfig tdt = TdtConfig::defaults();
    tdt.maxTokensPerChunk = 1000;  // a token in every frame
    return ASRConfig(16000, tdt, 1024, workers, true, 480000);
}

// The models are taken by value and the wrapped copy is returned, so the caller's `coded.models`
// stays unwrapped for runs that do not time the models.
AsrModels timed(AsrModels models) {
    models.preprocessor = std::make_shared<TimedModel>(models.preprocessor);
    models.encoder = std::make_shared<TimedModel>(models.encoder);
    models.decoder = std::make_shared<TimedModel>(models.decoder);
    models.joint = std::make_shared<TimedModel>(models.joint);
    return models;
}

// The function-local static is built on the first call and reused afterwards. The benchmarks call
// `twoHours()` before their timed loops, so building the ids and audio is never measured.
const std::vector<int64_t>& twoHourIds() {
    static const std::vector<int64_t> ids = framecoded::idSequence(twoHoursFrames);
    return ids;
}

// Every call returns the same shared source, so repeated transcriptions read identical audio
// without rebuilding it.
std::shared_ptr<const ArrayAudioSampleSource> twoHours() {
    static const auto source = std::make_shared<const ArrayAudioSampleSource>(framecoded::audioFor(twoHourIds()));
    return source;
}

// The processors this process may run on (fewer than the machine's when pinned with taskset).
int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // If the affinity mask cannot be read, this falls back to the machine's thread count, which
    // may overstate the cores actually usable.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

// The first field of /proc/loadavg is the one-minute load average. If the file cannot be read, the
// result is an empty string.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// This busy-waits instead of sleeping, so the 40 µs keeps a core occupied like real joint work.
// With a sleep, four workers could overlap even on a single core and inflate the speed-up.
void spin(std::chrono::microseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
    }
}

struct Timing {
    double wall = 0;
    double cpu = 0;
};

// The observer goes to the frame-coded models; the speed-up benchmark passes its spin through it.
// The run aborts unless exactly one token comes back per frame, so no figure is ever reported for
// a wrong transcript.
Timing transcribeInMemory(int64_t workers, framecoded::Models::Observer observer, bool timeModels) {
    framecoded::Models coded(std::move(observer));
    AsrManager manager(configWith(workers), timeModels ? timed(coded.models) : coded.models);
    const auto source = twoHours();
    // The process CPU snapshot is taken after the manager is built, so construction is excluded.
    // It counts every thread, which includes all workers.
    const double cpu = bench::processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const ASRResult result =
        ChunkProcessor::forRecording(source, source->sampleCount()).process(manager, start, {}, std::nullopt);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A missing `tokenTimings` counts as zero tokens, so it triggers the abort below.
    const std::size_t count = result.tokenTimings ? result.tokenTimings->size() : 0;
    if (count != twoHourIds().size()) {
        std::fprintf(stderr, "in-memory road gave %zu tokens for %zu frames\n", count, twoHourIds().size());
        std::abort();
    }
    return {wall, bench::processCpuSeconds() - cpu};
}

void BM_OutsideTheModelsPerHour(benchmark::State& state) {
    twoHours();
    double perHour = 0;
    double modelsPerHour = 0;
    for (auto _ : state) {
        modelNanoseconds = 0;
        const Timing run = transcribeInMemory(1, {}, true);
        // Totals are divided by 2.0 because the audio lasts two hours. For example, 0.6 s of model
        // CPU becomes 0.3 s per hour, and with 1.4 s of process CPU `perHour` is 0.7 − 0.3 = 0.4
        // s.
        modelsPerHour = double(modelNanoseconds.load()) * 1e-9 / 2.0;
        perHour = run.cpu / 2.0 - modelsPerHour;
        state.SetIterationTime(run.wall);
    }
    state.counters["outside_cpu_s_per_hour"] = perHour;
    std::printf("figure | CPU time outside the models per hour of audio, 1 worker | %.3f s (target under 0.5 s; "
                "inside the frame-coded models %.3f s) | load %s\n",
                perHour, modelsPerHour, loadAverage().c_str());
}

void BM_FourWorkersOverOne(benchmark::State& state) {
    twoHours();
    const auto work = [](int64_t) { spin(std::chrono::microseconds(40)); };
    double one = 0;
    double four = 0;
    for (auto _ : state) {
        one = transcribeInMemory(1, work, false).wall;
        four = transcribeInMemory(4, work, false).wall;
        // The reported iteration time is the sum of both runs, because each iteration performs
        // both.
        state.SetIterationTime(one + four);
    }
    state.counters["one_worker_s"] = one;
    state.counters["four_workers_s"] = four;
    // For example, 40 s with one worker and 12 s with four gives a speed-up of 3.33.
    state.counters["speedup"] = one / four;
    std::printf("figure | speed-up of 4 workers over 1, 40 us per joint call | 1 worker %.2f s, 4 workers %.2f s, "
                "%.2fx (target at least 3x on 4 cores) | %d usable cores of %u, load %s\n",
                one, four, one / four, usableCores(), std::thread::hardware_concurrency(), loadAverage().c_str());
}

// A 32-bit float WAV of the frame-coded audio, written frame by frame.
void writeFloatWav(const std::filesystem::path& path, const std::vector<int64_t>& ids) {
    std::ofstream out(path, std::ios::binary);
    const auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // This is the data size in bytes: frames × samples per frame × 4 bytes. For 90,000 frames of
    // 1,280 samples that is 460,800,000, which still fits in 32 bits.
    const auto bytes = static_cast<uint32_t>(ids.size() * framecoded::samplesPerFrame * 4);
    out.write("RIFF", 4);
    // The RIFF size is the data plus 36 bytes of header after this field: 4 for "WAVE", 24 for the
    // fmt chunk with its header, and 8 for the data chunk header.
    put32(36 + bytes);
    out.write("WAVEfmt ", 8);
    // This is the fmt chunk length. The fields that follow are format 3, one channel, 16,000 Hz,
    // 64,000 bytes per second, 4-byte blocks and 32 bits per sample.
    put32(16);
    put16(3);  // IEEE float
    put16(1);
    put32(16000);
    put32(16000 * 4);
    put16(4);
    put16(32);
    out.write("data", 4);
    put32(bytes);
    std::vector<float> frame(framecoded::samplesPerFrame);
    for (int64_t id : ids) {
        // Every sample of a frame holds the frame's id divided by 1000, for example 0.042 for id
        // 42.
        std::fill(frame.begin(), frame.end(), float(id) / 1000.0f);
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size() * 4));
    }
}

// Peak anonymous and file-backed resident memory while `work` runs, above what was resident before.
template <class Work>
std::pair<double, double> peakDuring(Work&& work) {
    // A field that cannot be read counts as 0 MiB, both for the baseline here and for each sample.
    const double anonBefore = bench::statusMegabytes("RssAnon:").value_or(0);
    const double fileBefore = bench::statusMegabytes("RssFile:").value_or(0);
    std::atomic<bool> running{true};
    double anonPeak = anonBefore;
    double filePeak = fileBefore;
    // The sampler polls every 5 ms, so a spike shorter than that can be missed. Only this thread
    // writes the peaks while the work runs, and the main thread reads them after `join()`.
    std::thread sampler([&] {
        while (running) {
            anonPeak = std::max(anonPeak, bench::statusMegabytes("RssAnon:").value_or(0));
            filePeak = std::max(filePeak, bench::statusMegabytes("RssFile:").value_or(0));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    work();
    running = false;
    sampler.join();
    // The result is the rise over the resident sizes taken before the work started. If memory
    // never rose above them, it is zero.
    return {anonPeak - anonBefore, filePeak - fileBefore};
}

void BM_DiskBackedPeakMemory(benchmark::State& state) {
    // The frame count comes from the registration: 22,500 frames for 30 minutes or 90,000 for two
    // hours.
    const int64_t frames = state.range(0);
    const bench::ScratchFolder scratch;
    const std::vector<int64_t> ids = framecoded::idSequence(frames);
    const auto wav = scratch.path() / "coded.wav";
    writeFloatWav(wav, ids);
    // The recogniser's temporary sample file goes to the scratch folder, and TMPDIR comes back after.
    const char* previous = std::getenv("TMPDIR");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    // The third argument, 1, makes setenv overwrite any existing TMPDIR.
    setenv("TMPDIR", scratch.path().c_str(), 1);
    std::pair<double, double> peak;
    for (auto _ : state) {
        framecoded::Models coded;
        AsrManager manager(configWith(4), coded.models);
        TdtDecoderState decoderState(2);
        const auto start = std::chrono::steady_clock::now();
        peak = peakDuring([&] {
            const ASRResult result = manager.transcribeFile(wav, decoderState);
            const std::size_t count = result.tokenTimings ? result.tokenTimings->size() : 0;
            if (count != ids.size()) {
                std::fprintf(stderr, "disk-backed road gave %zu tokens for %zu frames\n", count, ids.size());
                std::abort();
            }
        });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // TMPDIR is restored only after the loop, so every iteration writes its temporary file into
    // the scratch folder.
    if (saved) setenv("TMPDIR", saved->c_str(), 1);
    else unsetenv("TMPDIR");
    state.counters["anon_peak_MiB"] = peak.first;
    state.counters["file_peak_MiB"] = peak.second;
    // The minutes are frames × 0.08 s / 60; for example, 22,500 frames gives 30.0 min.
    std::printf("figure | disk-backed road, %.1f min of audio, 4 workers | peak anonymous memory +%.1f MiB, "
                "mapped file pages +%.1f MiB\n",
                double(frames) * 0.08 / 60.0, peak.first, peak.second);
}

}  // namespace

// A quarter of the two-hour frames is 22,500, which is 30 minutes. One iteration per size is
// enough because each is a full transcription measured with manual wall time.
BENCHMARK(BM_DiskBackedPeakMemory)->Arg(twoHoursFrames / 4)->Arg(twoHoursFrames)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_OutsideTheModelsPerHour)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FourWorkersOverOne)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
