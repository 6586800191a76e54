// One prediction of a tiny TorchScript model through platform::ml, against the same program called
// through LibTorch directly in the same process. Every operator new of the process is counted; those
// called straight from this program's own code (platform::ml is linked into it statically, LibTorch and
// the backend are shared libraries) are counted again as "own_allocs".
#include <benchmark/benchmark.h>
#include <torch/script.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/Model.hpp"
#include "Support/BenchSupport.hpp"

// Linker-defined symbols that bound the executable image and the end of its text. A return address
// between them lies in code linked into this executable, not in a shared library.
extern "C" char __executable_start;
extern "C" char etext;

namespace {
// The counters are relaxed atomics because only their totals are read, before and after a
// benchmark loop. No ordering with other memory is needed.
std::atomic<long> allocations{0};
std::atomic<long> ownAllocations{0};

// Inlined so that the return address is that of operator new's caller.
__attribute__((always_inline)) inline void count(const void* caller) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // The range is half-open: an address equal to etext is already past the executable's text.
    if (caller >= &__executable_start && caller < &etext) ownAllocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void* operator new(std::size_t size) {
    count(__builtin_return_address(0));
    // Asking malloc for at least one byte makes a zero-size request yield a distinct usable
    // pointer, as operator new must, rather than a null that would throw bad_alloc.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    count(__builtin_return_address(0));
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
    count(__builtin_return_address(0));
    const std::size_t alignment = static_cast<std::size_t>(align);
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up.
    // For example, size 20 with alignment 64 gives (20 + 63) / 64 * 64 = 64.
    if (void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    count(__builtin_return_address(0));
    const std::size_t alignment = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) return p;
    throw std::bad_alloc();
}
// The nothrow forms return malloc's null on failure instead of throwing, but are still counted.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    count(__builtin_return_address(0));
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    count(__builtin_return_address(0));
    return std::malloc(size ? size : 1);
}
// Deletes are not counted. Each one hands the pointer to free, which releases memory from malloc
// and from aligned_alloc alike, and the news above use only those two.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace ml = platform::ml;
// Both models take and return a 1×kWidth float32 tensor, and their scale vector has kWidth
// elements.
constexpr int64_t kWidth = 16;

// Set by writeBundle, which main calls before any benchmark. The direct LibTorch path also reads
// model.pt from it.
std::filesystem::path bundleFolder;
// The same computation written in place on the input, which platform::ml runs on a copy of it.
std::filesystem::path inPlaceFolder;

void writeBundle() {
    // The process id in the folder name keeps simultaneous runs from sharing or deleting each
    // other's bundles.
    bundleFolder = std::filesystem::temp_directory_path() / ("ml_prediction_bench-" + std::to_string(::getpid())) /
                   "Tiny.mlmodelc";
    ml::ModelDescription description;
    description.inputs = {{"x", ml::DataType::float32, {1, kWidth}, {}, {}}};
    description.outputs = {{"y", ml::DataType::float32, {1, kWidth}, {}, {}}};
    ml::MultiArray scale({kWidth}, ml::DataType::float32);
    // The scale is 0.5, 1.5, …, 15.5, so output element i is x[i] * (0.5 + i) + 1.
    for (int64_t i = 0; i < kWidth; ++i) scale.setValue(i, 0.5 + i);
    ml::BundleBuilder::write(bundleFolder,
                             "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                             "    return {\"y\": inputs[\"x\"] * self.scale + 1.0}\n",
                             description, {{"scale", scale}});
    // A sibling of bundleFolder, so removing the parent folder at the end of main deletes both
    // bundles.
    inPlaceFolder = bundleFolder.parent_path() / "InPlace.mlmodelc";
    ml::BundleBuilder::write(inPlaceFolder,
                             "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                             "    x = inputs[\"x\"]\n"
                             "    return {\"y\": x.mul_(self.scale).add_(1.0)}\n",
                             description, {{"scale", scale}});
}

// Snapshots both counters when constructed. Each benchmark constructs one after its warm-up, so
// warm-up allocations are excluded.
struct AllocationMark {
    long all = allocations.load();
    long own = ownAllocations.load();
};

// Reports allocations per iteration. For example, 3000 new calls over 1000 iterations give allocs
// = 3.
void report(benchmark::State& state, const AllocationMark& before) {
    const double iterations = static_cast<double>(state.iterations());
    state.counters["allocs"] = static_cast<double>(allocations.load() - before.all) / iterations;
    state.counters["own_allocs"] = static_cast<double>(ownAllocations.load() - before.own) / iterations;
}

// One prediction through platform::ml into a caller's output array, as the library's callers make them.
class PlatformPrediction {
public:
    // Members are initialised in declaration order, so x_ exists before inputs_ wraps it. The ten
    // warm-up predictions pay one-time costs before any measurement starts.
    explicit PlatformPrediction(const std::filesystem::path& folder)
        : model_(ml::Model::load(folder)), x_({1, kWidth}, ml::DataType::float32), y_({1, kWidth}, ml::DataType::float32),
          inputs_{{"x", x_}} {
        // With y_ set as the backing for "y", the prediction is asked to put its output into the
        // caller's array.
        options_.setOutputBackings({{"y", y_}});
        for (int i = 0; i < 10; ++i) (*this)();
    }
    void operator()() {
        // Changes the input on every call so successive predictions do not see identical data.
        x_.data<float>()[0] += 1.0f;
        benchmark::DoNotOptimize(model_->prediction(inputs_, options_));
    }

private:
    std::shared_ptr<ml::Model> model_;
    ml::MultiArray x_;
    ml::MultiArray y_;
    ml::FeatureProvider inputs_;
    ml::PredictionOptions options_;
};

void predictIntoBackings(benchmark::State& state, const std::filesystem::path& folder) {
    PlatformPrediction predict(folder);
    const AllocationMark before;
    for (auto _ : state) predict();
    report(state, before);
}

void BM_PlatformMlPrediction(benchmark::State& state) { predictIntoBackings(state, bundleFolder); }
BENCHMARK(BM_PlatformMlPrediction)->Unit(benchmark::kMicrosecond);

// Passes no PredictionOptions, so no output backing is given, and the input stays constant across
// calls.
void BM_PlatformMlPredictionWithoutBackings(benchmark::State& state) {
    const auto model = ml::Model::load(bundleFolder);
    const ml::MultiArray x({1, kWidth}, ml::DataType::float32);
    const ml::FeatureProvider inputs{{"x", x}};
    for (int i = 0; i < 10; ++i) model->prediction(inputs);
    const AllocationMark before;
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
    report(state, before);
}
BENCHMARK(BM_PlatformMlPredictionWithoutBackings)->Unit(benchmark::kMicrosecond);

// Uses the in-place model, whose forward mutates its input with mul_ and add_.
void BM_PlatformMlPredictionWritingItsInput(benchmark::State& state) { predictIntoBackings(state, inPlaceFolder); }
BENCHMARK(BM_PlatformMlPredictionWritingItsInput)->Unit(benchmark::kMicrosecond);

// What a caller of LibTorch writes by hand: wrap the input, run forward, copy the output out.
class DirectPrediction {
public:
    // Loads model.pt from the same bundle the platform path uses, so both sides run the same
    // script and scale.
    DirectPrediction() : module_(torch::jit::load((bundleFolder / "model.pt").string())) {
        module_.eval();
        for (int i = 0; i < 10; ++i) (*this)();
    }
    void operator()() {
        x_[0] += 1.0f;
        // Turns off autograd bookkeeping for tensors made in this scope, which ends with the call.
        c10::InferenceMode guard;
        c10::Dict<std::string, at::Tensor> arguments;
        // from_blob wraps x_ without copying it. This is valid because x_ is a member that
        // outlives the tensor.
        arguments.insert("x", torch::from_blob(x_, {1, kWidth}, torch::kFloat));
        const c10::IValue result = module_.forward({arguments});
        // contiguous() guarantees packed storage, so the memcpy of sizeof(y_) = 64 bytes reads the
        // 16 floats in order.
        const at::Tensor output = result.toGenericDict().at("y").toTensor().contiguous();
        std::memcpy(y_, output.data_ptr<float>(), sizeof(y_));
        benchmark::DoNotOptimize(y_);
    }

private:
    torch::jit::Module module_;
    alignas(64) float x_[kWidth] = {};
    alignas(64) float y_[kWidth] = {};
};

void BM_DirectLibTorchPrediction(benchmark::State& state) {
    DirectPrediction predict;
    const AllocationMark before;
    for (auto _ : state) predict();
    report(state, before);
}
BENCHMARK(BM_DirectLibTorchPrediction)->Unit(benchmark::kMicrosecond);

// Both sides in the same process, taking turns in blocks of predictions, each going first every other
// round, on one core.
void compareWithLibTorch() {
    // Both sides are timed on the same single core, so scheduling across cores does not favour
    // either one.
    bench::pinToOneCore();
    PlatformPrediction ours(bundleFolder);
    DirectPrediction peer;
    constexpr int kPredictions = 20000;
    const int rounds = bench::runCount(5);
    std::vector<bench::RunTime> oursRuns, peerRuns;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            // Round 0 runs ours first, then peer. Round 1 runs peer first, then ours, and so on,
            // so drift over time falls on both sides alike.
            if ((turn == 0) == (round % 2 == 0)) {
                oursRuns.push_back(bench::timeInProcess([&] {
                    for (int i = 0; i < kPredictions; ++i) ours();
                }));
            } else {
                peerRuns.push_back(bench::timeInProcess([&] {
                    for (int i = 0; i < kPredictions; ++i) peer();
                }));
            }
        }
    }
    bench::printRatio("20000 predictions of a tiny TorchScript model through platform::ml", oursRuns, peerRuns,
                      "LibTorch called directly: from_blob input, forward under InferenceMode, output copied out");
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before both the benchmarks and compareWithLibTorch, since all of them read
    // bundleFolder.
    writeBundle();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compareWithLibTorch();
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing at exit.
    std::filesystem::remove_all(bundleFolder.parent_path(), ignored);
    return 0;
}
