// The check that a program archive is sound, against loading the same bundle (which includes the check),
// for programs with 16 MB and 256 MB of weights and for each committed model: the check must not matter
// next to the load, nor much next to reading the file and its CRC-32; and the load's own stack must not
// matter next to loading on the caller's.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/BundleFiles.hpp"
#include "Platform/ML/CompilerStack.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/TorchBackend.hpp"
#include "Platform/ML/ZipArchiveCheck.hpp"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;

fs::path scratch() {
    return fs::temp_directory_path() / ("ml_archive_check_bench-" + std::to_string(::getpid()));
}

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
    "speaker-diarization/Segmentation.mlmodelc",  "speaker-diarization/Embedding.mlmodelc",
    "speaker-diarization/FBank.mlmodelc",         "speaker-diarization/PldaRho.mlmodelc"};

void BM_ArchiveCheckCommitted(benchmark::State& state) {
    const fs::path program =
        fs::path(QUILLET_COMMITTED_MODELS) / kCommittedBundles[state.range(0)] / "model.pt";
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

// The peer of the check on a committed model: reading the file and its CRC-32, which any check of an
// archive's checksums costs at least. Processor time of every thread, as the check spreads its checksums.
void BM_CrcCommitted(benchmark::State& state) {
    const fs::path program =
        fs::path(QUILLET_COMMITTED_MODELS) / kCommittedBundles[state.range(0)] / "model.pt";
    state.SetLabel(kCommittedBundles[state.range(0)]);
    std::vector<unsigned char> buffer(1 << 20);
    for (auto _ : state) {
        std::FILE* file = std::fopen(program.c_str(), "rb");
        uLong crc = crc32_z(0, Z_NULL, 0);
        for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
            crc = crc32_z(crc, buffer.data(), got);
        }
        std::fclose(file);
        benchmark::DoNotOptimize(crc);
    }
}
BENCHMARK(BM_CrcCommitted)->DenseRange(0, 7)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_ArchiveCheckCommittedAllThreads(benchmark::State& state) {
    const fs::path program =
        fs::path(QUILLET_COMMITTED_MODELS) / kCommittedBundles[state.range(0)] / "model.pt";
    state.SetLabel(kCommittedBundles[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(ml::detail::zipArchiveFault(program));
}
BENCHMARK(BM_ArchiveCheckCommittedAllThreads)
    ->DenseRange(0, 7)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// A whole load of each committed model as Model::load does it, with LibTorch's part on the compiler's
// stack or, as loads ran before that stack, on the caller's: side by side, what the switch costs.
void loadCommitted(benchmark::State& state, bool onCompilerStack) {
    const fs::path folder = fs::path(QUILLET_COMMITTED_MODELS) / kCommittedBundles[state.range(0)];
    state.SetLabel(kCommittedBundles[state.range(0)]);
    const QuilletMlTorchApi& api = ml::detail::torchBackend();
    const std::string program = (folder / "model.pt").string();
    const char* run = "forward";
    ml::Model::load(folder);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ml::detail::readBundleDescription(folder));
        benchmark::DoNotOptimize(ml::detail::zipArchiveFault(program));
        ml::detail::BackendError failure;
        void* handle = nullptr;
        const auto load = [&] {
            handle = api.loadModel(program.c_str(), &run, 1, run, &ml::detail::BackendError::sink, &failure);
        };
        if (onCompilerStack) {
            ml::detail::onCompilerStack(load);
        } else {
            load();
        }
        if (!handle) state.SkipWithError(failure.message.c_str());
        api.releaseModel(handle);
    }
}
void BM_LoadCommittedOnTheCompilerStack(benchmark::State& state) {
    loadCommitted(state, true);
}
void BM_LoadCommittedOnTheCallersStack(benchmark::State& state) {
    loadCommitted(state, false);
}
BENCHMARK(BM_LoadCommittedOnTheCompilerStack)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCommittedOnTheCallersStack)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

// The switch alone: onto the kept stack, running nothing, and back.
void BM_CompilerStack(benchmark::State& state) {
    for (auto _ : state) ml::detail::onCompilerStack([] {});
}
BENCHMARK(BM_CompilerStack)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    return 0;
}
