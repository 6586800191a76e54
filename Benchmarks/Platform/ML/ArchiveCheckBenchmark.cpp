// The check that a program archive is sound, against loading the same bundle (which includes the check),
// for programs with 16 MB and 256 MB of weights and for each committed model: the check must not matter
// next to the load.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ZipArchiveCheck.hpp"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;

fs::path scratch() { return fs::temp_directory_path() / ("ml_archive_check_bench-" + std::to_string(::getpid())); }

fs::path bundleOf(int64_t megabytes) {
    const fs::path folder = scratch() / (std::to_string(megabytes) + ".mlmodelc");
    if (fs::exists(folder)) return folder;
    ml::ModelDescription description;
    description.inputs = {{"x", ml::DataType::float32, {1}, {}, {}}};
    description.outputs = {{"y", ml::DataType::float32, {1}, {}, {}}};
    ml::MultiArray weights({megabytes << 18}, ml::DataType::float32);
    for (int64_t i = 0; i < weights.count(); i += 1024) weights.setValue(i, static_cast<double>(i));
    ml::BundleBuilder::write(folder,
                             "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                             "    return {\"y\": inputs[\"x\"] * self.w[0]}\n",
                             description, {{"w", weights}});
    return folder;
}

void BM_ArchiveCheck(benchmark::State& state) {
    const fs::path program = bundleOf(state.range(0)) / "model.pt";
    for (auto _ : state) benchmark::DoNotOptimize(ml::detail::zipArchiveFault(program));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(program)));
}
BENCHMARK(BM_ArchiveCheck)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

const char* const kCommittedBundles[] = {
    "parakeet-tdt-0.6b-v3/Preprocessor.mlmodelc", "parakeet-tdt-0.6b-v3/Encoder.mlmodelc",
    "parakeet-tdt-0.6b-v3/Decoder.mlmodelc",      "parakeet-tdt-0.6b-v3/JointDecisionv3.mlmodelc",
    "speaker-diarization/Segmentation.mlmodelc",   "speaker-diarization/Embedding.mlmodelc",
    "speaker-diarization/FBank.mlmodelc",          "speaker-diarization/PldaRho.mlmodelc"};

void BM_ArchiveCheckCommitted(benchmark::State& state) {
    const fs::path program = fs::path(QUILLET_COMMITTED_MODELS) / kCommittedBundles[state.range(0)] / "model.pt";
    state.SetLabel(kCommittedBundles[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(ml::detail::zipArchiveFault(program));
}
BENCHMARK(BM_ArchiveCheckCommitted)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
    const fs::path folder = bundleOf(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(ml::Model::load(folder));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(folder / "model.pt")));
}
BENCHMARK(BM_Load)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

// A whole load of each committed model: archive check, LibTorch's own reading and compiling, and the
// checks of what it built.
void BM_LoadCommitted(benchmark::State& state) {
    const fs::path folder = fs::path(QUILLET_COMMITTED_MODELS) / kCommittedBundles[state.range(0)];
    state.SetLabel(kCommittedBundles[state.range(0)]);
    ml::Model::load(folder);  // LibTorch's own start-up is not the load's
    for (auto _ : state) benchmark::DoNotOptimize(ml::Model::load(folder));
}
BENCHMARK(BM_LoadCommitted)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    return 0;
}
