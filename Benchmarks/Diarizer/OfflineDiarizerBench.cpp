// The offline diarization pipeline (segmentation and embedding workers, clustering, reconstruction) on
// synthetic two-voice recordings of 10 and 60 minutes, with tiny stand-in models so that the time is
// the pipeline's own. Samples are computed on demand, so the peak memory is the pipeline's alone; it
// should grow with the length only by the per-window results.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "Support/Diarizer/TinyDiarizerModels.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace {

using namespace vocalith;

class SyntheticSource final : public AudioSampleSource {
public:
    explicit SyntheticSource(double seconds) : count_(static_cast<int64_t>(seconds * 16000)) {}
    int64_t sampleCount() const override { return count_; }
    void copySamples(float* destination, int64_t offset, int64_t count) const override {
        offset = std::max<int64_t>(0, offset);
        for (int64_t i = 0; i < count && offset + i < count_; ++i) destination[i] = test::twoVoicesSample(offset + i);
    }

private:
    int64_t count_;
};

double peakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void OfflinePipeline(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    test::TinyDiarizerModels tiny;
    OfflineDiarizerManager manager;
    manager.initialize(tiny.make());
    const auto source = std::make_shared<SyntheticSource>(seconds);
    std::size_t speakers = 0, segments = 0;
    double modelSeconds = 0;
    for (auto _ : state) {
        *tiny.modelNanoseconds = 0;
        const auto result = manager.process(source, 0);
        speakers = result.speakerDatabase ? result.speakerDatabase->size() : 0;
        segments = result.segments.size();
        modelSeconds = static_cast<double>(tiny.modelNanoseconds->load()) / 1e9;
    }
    state.counters["speakers"] = static_cast<double>(speakers);
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["modelSeconds"] = modelSeconds;  // CPU, summed over both workers' threads
    state.counters["peakRssMB"] = peakResidentMegabytes();
}

// Ascending lengths: the peak resident size only ever grows, so each figure bounds that length's run.
BENCHMARK(OfflinePipeline)->Arg(600)->Arg(3600)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The stages' own debug and profiling lines would swamp the report.
    std::freopen("/dev/null", "w", stderr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
