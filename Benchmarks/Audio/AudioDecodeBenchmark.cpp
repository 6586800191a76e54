// Decoding and resampling an hour of 44.1 kHz stereo to 16 kHz mono float, against the ffmpeg
// command-line tool doing the same in the same run; and the peak memory of the disk-backed road.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "Audio/BenchSupport.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

namespace {

std::unique_ptr<bench::ScratchFolder> scratch;
std::filesystem::path fixture;
double minutes = 60;
double peerSeconds = 0, ourSeconds = 0;

void makeFixture() {
    scratch = std::make_unique<bench::ScratchFolder>();
    fixture = scratch->path() / "hour.wav";
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"sine=frequency=440:sample_rate=44100:duration=" +
        std::to_string(minutes * 60) + "\" -f lavfi -i \"anoisesrc=sample_rate=44100:amplitude=0.1:duration=" +
        std::to_string(minutes * 60) + "\" -filter_complex \"[0][1]amerge=inputs=2\" -c:a pcm_s16le '" +
        fixture.string() + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "could not make the fixture\n");
        std::exit(1);
    }
}

void BM_FfmpegCli_decode_to_16k_mono(benchmark::State& state) {
    const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -i '" + fixture.string() +
                                "' -ac 1 -ar 16000 -f f32le - > /dev/null";
    double total = 0;
    for (auto _ : state) {
        const double seconds = bench::wallSeconds(command);
        if (seconds < 0) state.SkipWithError("ffmpeg failed");
        state.SetIterationTime(seconds);
        total += seconds;
    }
    peerSeconds = total / static_cast<double>(state.iterations());
}

void BM_AudioConverter_resampleAudioFile(benchmark::State& state) {
    const vocalith::AudioConverter converter;
    size_t samples = 0;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = converter.resampleAudioFile(fixture);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        samples = result.size();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    ourSeconds = total / static_cast<double>(state.iterations());
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["vs_ffmpeg"] = peerSeconds > 0 ? ourSeconds / peerSeconds : 0;
}

void BM_DiskBackedSource_make(benchmark::State& state) {
    const vocalith::AudioSourceFactory factory;
    double peak = 0, growth = 0, samples = 0, before = 0;
    for (auto _ : state) {
        if (!bench::resetPeakResident()) state.SkipWithError("cannot reset the peak resident size");
        before = bench::statusMegabytes("VmRSS:").value_or(0);
        auto result = factory.makeDiskBackedSource(fixture, 16000);
        const double after = bench::statusMegabytes("VmHWM:").value_or(0);
        peak = std::max(peak, after);
        growth = after - before;  // the last pass: the backend is loaded by then
        samples = static_cast<double>(result.source.sampleCount());
        result.source.cleanup();
    }
    state.counters["peak_rss_MB"] = peak;
    state.counters["rss_before_MB"] = before;
    state.counters["peak_growth_MB"] = growth;
    state.counters["samples"] = samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* value = std::getenv("QUILLET_BENCH_AUDIO_MINUTES")) minutes = std::atof(value);
    benchmark::Initialize(&argc, argv);
    makeFixture();
    benchmark::RegisterBenchmark("FfmpegCli_decode_to_16k_mono", BM_FfmpegCli_decode_to_16k_mono)
        ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("AudioConverter_resampleAudioFile", BM_AudioConverter_resampleAudioFile)
        ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("DiskBackedSource_make", BM_DiskBackedSource_make)
        ->Iterations(2)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (peerSeconds > 0 && ourSeconds > 0)
        std::printf("resampleAudioFile %.3f s, ffmpeg CLI %.3f s, ratio %.3f (%g min of 44.1 kHz stereo)\n", ourSeconds,
                    peerSeconds, ourSeconds / peerSeconds, minutes);
    scratch.reset();
    return 0;
}
