// Decoding and resampling an hour of 44.1 kHz stereo (WAV, MP3 and AAC in M4A) to 16 kHz mono float,
// both sides as whole processes writing the samples to /dev/null: ours (audio_decode_process, the
// library's AudioConverter) against the ffmpeg program; and the peak memory of the disk-backed road.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "Support/BenchSupport.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

#ifndef AUDIO_DECODE_PROCESS
#define AUDIO_DECODE_PROCESS "audio_decode_process"
#endif

namespace {

std::unique_ptr<bench::ScratchFolder> scratch;
double minutes = 60;
int runs = 3;

struct Fixture {
    std::string name;
    std::string encoding;  // ffmpeg output options that make it
    std::filesystem::path path;
    std::vector<bench::RunTime> ours, peer;
};
std::vector<Fixture> fixtures = {
    {"WAV (PCM 16-bit)", "-c:a pcm_s16le", "hour.wav", {}, {}},
    {"MP3 (LAME 128 kbit/s)", "-c:a libmp3lame -b:a 128k", "hour.mp3", {}, {}},
    {"AAC in M4A (128 kbit/s)", "-c:a aac -b:a 128k", "hour.m4a", {}, {}},
};

// A tone in one channel and noise in the other, encoded by Debian's ffmpeg; the three encodings run at once.
void makeFixtures() {
    scratch = std::make_unique<bench::ScratchFolder>();
    const std::string duration = std::to_string(minutes * 60);
    std::string script;
    for (Fixture& fixture : fixtures) {
        fixture.path = scratch->path() / fixture.path;
        script +=
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
            "\"sine=frequency=440:sample_rate=44100:duration=" +
            duration + "\" -f lavfi -i \"anoisesrc=sample_rate=44100:amplitude=0.1:duration=" + duration +
            "\" -filter_complex \"[0][1]amerge=inputs=2\" " + fixture.encoding + " '" +
            fixture.path.string() + "' & ";
    }
    script += "wait";
    if (std::system(script.c_str()) != 0) std::fprintf(stderr, "ffmpeg could not make every fixture\n");
    for (const Fixture& fixture : fixtures) {
        if (!std::filesystem::exists(fixture.path) || std::filesystem::file_size(fixture.path) == 0) {
            std::fprintf(stderr, "could not make %s\n", fixture.path.c_str());
            std::exit(1);
        }
    }
}

std::string ffmpegVersion() {
    std::string version = "ffmpeg";
    if (FILE* pipe = popen("ffmpeg -version", "r")) {
        char word[64] = {};
        if (std::fscanf(pipe, "ffmpeg version %63s", word) == 1) version += std::string(" ") + word;
        pclose(pipe);
    }
    return version;
}

std::vector<std::string> ffmpegCommand(const Fixture& fixture) {
    return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", fixture.path.string(),
            "-vn",    "-ac",          "1",         "-ar",   "16000",    "-f", "f32le",
            "-"};
}

// Each iteration runs both sides on the same file, taking turns at going first, so that a change in
// the machine's load or in the page cache falls on both alike; the reported time is ours, the peer's
// median is a counter.
void BM_Decode(benchmark::State& state, Fixture* fixture) {
    int round = 0;
    for (auto _ : state) {
        std::optional<bench::RunTime> peer, ours;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0)) {
                ours = bench::timeProcess({AUDIO_DECODE_PROCESS, fixture->path.string()});
            } else {
                peer = bench::timeProcess(ffmpegCommand(*fixture));
            }
        }
        ++round;
        if (!peer || !ours) {
            state.SkipWithError(!peer ? "ffmpeg failed" : "audio_decode_process failed");
            break;
        }
        fixture->peer.push_back(*peer);
        fixture->ours.push_back(*ours);
        state.SetIterationTime(ours->wall);
    }
    state.counters["ffmpeg_median_s"] = bench::median(bench::walls(fixture->peer));
    state.counters["ours_median_s"] = bench::median(bench::walls(fixture->ours));
}

std::vector<float> floatFile(const std::filesystem::path& path) {
    std::vector<float> samples(std::filesystem::file_size(path) / sizeof(float));
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

// The times compare only if both sides produce the same samples: one untimed run of each into a file,
// compared by length and by signal-to-difference ratio over the samples both have, after the one gain
// that fits best (ffmpeg's stereo-to-mono matrix scales by 1/sqrt(2) where ours averages).
std::string compareOutputs(const Fixture& fixture) {
    const auto oursFile = scratch->path() / "ours.f32", peerFile = scratch->path() / "peer.f32";
    if (!bench::timeProcess({AUDIO_DECODE_PROCESS, fixture.path.string()}, oursFile.string()) ||
        !bench::timeProcess(ffmpegCommand(fixture), peerFile.string())) {
        return "outputs not compared: a side failed";
    }
    const std::vector<float> ours = floatFile(oursFile), peer = floatFile(peerFile);
    std::filesystem::remove(oursFile);
    std::filesystem::remove(peerFile);
    const std::size_t both = std::min(ours.size(), peer.size());
    double oursEnergy = 0, peerEnergy = 0, product = 0;
    for (std::size_t i = 0; i < both; ++i) {
        oursEnergy += static_cast<double>(ours[i]) * ours[i];
        peerEnergy += static_cast<double>(peer[i]) * peer[i];
        product += static_cast<double>(ours[i]) * peer[i];
    }
    const double gain = oursEnergy > 0 ? product / oursEnergy : 0;
    double difference = 0;
    for (std::size_t i = 0; i < both; ++i) {
        const double error = peer[i] - gain * ours[i];
        difference += error * error;
    }
    char text[192];
    std::snprintf(text, sizeof text,
                  "samples ours %zu, peer %zu; peer = %.4f x ours, then signal/difference %.1f dB",
                  ours.size(), peer.size(), gain, 10 * std::log10(peerEnergy / std::max(difference, 1e-30)));
    return text;
}

void BM_DiskBackedSource_make(benchmark::State& state) {
    const vocalith::AudioSourceFactory factory;
    double peak = 0, growth = 0, samples = 0, before = 0;
    for (auto _ : state) {
        if (!bench::resetPeakResident()) state.SkipWithError("cannot reset the peak resident size");
        before = bench::statusMegabytes("VmRSS:").value_or(0);
        auto result = factory.makeDiskBackedSource(fixtures.front().path, 16000);
        const double after = bench::statusMegabytes("VmHWM:").value_or(0);
        peak = std::max(peak, after);
        growth = after - before;  // the last pass: the backend is loaded by then
        samples = static_cast<double>(result.source.sampleCount());
    }
    state.counters["peak_rss_MB"] = peak;
    state.counters["rss_before_MB"] = before;
    state.counters["peak_growth_MB"] = growth;
    state.counters["samples"] = samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* value = std::getenv("QUILLET_BENCH_AUDIO_MINUTES")) minutes = std::atof(value);
    runs = bench::runCount(3);
    benchmark::Initialize(&argc, argv);
    makeFixtures();
    for (Fixture& fixture : fixtures) {
        benchmark::RegisterBenchmark(
            ("decode_to_16k_mono/" + fixture.path.extension().string().substr(1)).c_str(), BM_Decode,
            &fixture)
            ->UseManualTime()
            ->Iterations(runs)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("DiskBackedSource_make", BM_DiskBackedSource_make)
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Fixture& fixture : fixtures) {
        if (fixture.ours.empty()) continue;
        std::printf("output of %s: %s\n", fixture.name.c_str(), compareOutputs(fixture).c_str());
    }
    for (const Fixture& fixture : fixtures) {
        char what[128];
        std::snprintf(what, sizeof what,
                      "decode %g min of 44.1 kHz stereo %s to 16 kHz mono, whole processes", minutes,
                      fixture.name.c_str());
        bench::printRatio(
            what, fixture.ours, fixture.peer,
            ffmpegVersion() + " program, -ac 1 -ar 16000 -f f32le to /dev/null (its default resampler)");
    }
    scratch.reset();
    return 0;
}
