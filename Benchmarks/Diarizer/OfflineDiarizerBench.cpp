// The offline diarization pipeline (segmentation and embedding workers, clustering, reconstruction) on
// synthetic two-voice recordings of 10 and 60 minutes, with tiny stand-in models so that the time is
// the pipeline's own. Samples are computed on demand, so the peak memory is the pipeline's alone; it
// should grow with the length only by the per-window results.
//
// Then the embedding stage with the committed models (Models/speaker-diarization, trained here) on ten
// minutes of the held-out conversations read in a loop, under the engine's allocator settings: the filter
// bank given one window per prediction against up to 32 windows per prediction, alternating.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/AllocatorSettings.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/BenchSupport.hpp"
#include "Support/Diarizer/TinyDiarizerModels.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Vocalith/Diarizer/Offline/Models/OfflineDiarizerModels.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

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

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The same model with a description that takes one window per prediction.
std::shared_ptr<platform::ml::Model> oneWindowAtATime(std::shared_ptr<platform::ml::Model> model) {
    auto description = model->description();
    for (auto* features : {&description.inputs, &description.outputs}) {
        for (auto& feature : *features) feature.shapeRange.clear();
    }
    return platform::ml::FunctionModel::make(
        description, [model](const platform::ml::FeatureProvider& inputs, platform::ml::ModelState*) {
            return model->prediction(inputs);
        });
}

void CommittedModelsEmbeddingStage(benchmark::State& state) {
    const std::filesystem::path committed = std::filesystem::path(QUILLET_SOURCE_DIR) / "Models";
    const bench::ScratchFolder scratch;
    // The loader may repair what it finds: it gets a copy, never the source tree.
    std::filesystem::copy(committed / "speaker-diarization", scratch.path() / "speaker-diarization",
                          std::filesystem::copy_options::recursive);
    const OfflineDiarizerModels models = OfflineDiarizerModels::load(scratch.path());
    std::vector<float> conversations;
    for (int i = 1; i <= 8; ++i) {
        const auto samples = AudioConverter().resampleAudioFile(committed / "heldout-diarization" /
                                                                ("conversation" + std::to_string(i) + ".wav"));
        conversations.insert(conversations.end(), samples.begin(), samples.end());
    }
    std::vector<float> audio(static_cast<std::size_t>(state.range(0)) * 16000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = conversations[i % conversations.size()];

    const OfflineDiarizerConfig config;
    OfflineDiarizerManager manager(config);
    manager.initialize(models);
    const SegmentationOutput segmentation = manager.prepare(audio).segmentation;
    const auto fbankOneByOne = oneWindowAtATime(models.fbankModel);
    // Wall and CPU seconds of the whole stage, per side, in alternating order.
    std::vector<double> oneWall, oneCpu, batchWall, batchCpu;
    std::size_t embeddings = 0;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            for (const bool batched : round % 2 == 0 ? std::vector<bool>{false, true} : std::vector<bool>{true, false}) {
                OfflineEmbeddingExtractor extractor(batched ? models.fbankModel : fbankOneByOne, models.embeddingModel,
                                                    PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
                const double cpu = threadCpuSeconds();
                const auto start = std::chrono::steady_clock::now();
                embeddings = extractor.extractEmbeddings(audio, segmentation).size();
                (batched ? batchWall : oneWall)
                    .push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                (batched ? batchCpu : oneCpu).push_back(threadCpuSeconds() - cpu);
            }
        }
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["embeddings"] = static_cast<double>(embeddings);
    std::printf("figure | embedding stage, committed models, %lld min, %zu windows, %zu embeddings | one window per "
                "filter-bank prediction %.2f s (CPU %.2f s), up to 32 per prediction %.2f s (CPU %.2f s), median of "
                "%zu alternating runs\n",
                static_cast<long long>(state.range(0) / 60), static_cast<std::size_t>(segmentation.numChunks), embeddings,
                median(oneWall), median(oneCpu), median(batchWall), median(batchCpu), oneWall.size());
    std::printf("ratio | embedding stage CPU, batched filter bank / one window per prediction | %.3f\n",
                median(batchCpu) / median(oneCpu));
}

BENCHMARK(CommittedModelsEmbeddingStage)->Arg(600)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The stages' own debug and profiling lines would swamp the report.
    std::freopen("/dev/null", "w", stderr);
    // As the engine does at start-up.
    platform::ml::retainFreedMemory();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
