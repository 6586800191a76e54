// The greedy token-and-duration decoder over one hour of audio (240 windows of 188 encoder frames,
// 45,120 frames) with scripted networks that write straight into their output backings and allocate
// nothing, so that every operator new counted comes from the decoder and the model layer under it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Platform/ML/PredictionOptions.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

namespace {
// The counter is relaxed because only the final total matters; it is read before and after the
// decode loop and not used for ordering.
std::atomic<long> allocations{0};
}  // namespace

// A zero-byte request is turned into a one-byte malloc so that `new` still returns a distinct
// non-null pointer. Allocation failure throws `std::bad_alloc`, as the standard requires.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t alignment = static_cast<std::size_t>(align);
    // `aligned_alloc` needs the size to be a multiple of the alignment, so it is rounded up: 100
    // bytes at 64-byte alignment becomes 128.
    if (void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// Every delete goes to `free`, which releases memory from both `malloc` and `aligned_alloc`,
// whichever `new` above produced it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace platform::ml;
using namespace vocalith;

constexpr int64_t hidden = 1024;
constexpr int64_t windowFrames = 188;
// 240 windows of 188 frames make 45,120 frames.
constexpr int64_t windows = 240;
// This is the token id the scripted joint returns when a frame has no token.
constexpr int32_t blank = 8192;

FeatureDescription feature(const char* name, DataType type, Shape shape) {
    FeatureDescription description;
    description.name = name;
    description.dataType = type;
    description.shape = std::move(shape);
    return description;
}

// Emits a token every `spacing` frames (duration bin 2), blank with duration bin 1 elsewhere; the frame
// index arrives in element 0 of the encoder step.
class ScriptedJoint final : public Model {
public:
    explicit ScriptedJoint(int64_t spacing) : Model(description(), {}), spacing_(spacing) {}

private:
    static ModelDescription description() {
        ModelDescription d;
        d.inputs = {feature("encoder_step", DataType::float32, {1, hidden, 1}),
                    feature("decoder_step", DataType::float32, {1, 640, 1})};
        d.outputs = {feature("token_id", DataType::int32, {1, 1, 1}), feature("token_prob", DataType::float32, {1, 1, 1}),
                     feature("duration", DataType::int32, {1, 1, 1})};
        return d;
    }
    FeatureProvider run(const FeatureProvider& inputs, ModelState*, const PredictionOptions& options) const override {
        const auto frame = static_cast<int64_t>(*inputs.features().begin()->second.multiArrayValue().data<float>());
        // A spacing of 0 makes every frame blank. With spacing 6, frame 12 yields token 12 with
        // duration 2, and frame 13 yields blank with duration 1.
        const bool speech = spacing_ > 0 && frame % spacing_ == 0;
        const auto& backings = options.outputBackings();
        *backings.find("token_id")->second.data<int32_t>() = speech ? static_cast<int32_t>(frame % 1000) : blank;
        *backings.find("token_prob")->second.data<float>() = 0.9f;
        *backings.find("duration")->second.data<int32_t>() = speech ? 2 : 1;
        // The joint writes into the decoder's output backings and returns their provider, so it
        // allocates no arrays of its own.
        return options.outputBackingsProvider();
    }
    int64_t spacing_;
};

// Returns one projection array it made up front, with the state written into its backings.
class ScriptedPredictor final : public Model {
public:
    ScriptedPredictor() : Model(description(), {}), projection_({1, 640, 1}, DataType::float32) {}

private:
    static ModelDescription description() {
        ModelDescription d;
        d.inputs = {feature("targets", DataType::int32, {1, 1}), feature("target_length", DataType::int32, {1}),
                    feature("h_in", DataType::float32, {2, 1, 640}), feature("c_in", DataType::float32, {2, 1, 640})};
        d.outputs = {feature("decoder", DataType::float32, {1, 640, 1}),
                     feature("h_out", DataType::float32, {2, 1, 640}), feature("c_out", DataType::float32, {2, 1, 640})};
        return d;
    }
    FeatureProvider run(const FeatureProvider&, ModelState*, const PredictionOptions& options) const override {
        const MultiArray& h = options.outputBackings().find("h_out")->second;
        // The cached outputs are rebuilt only when the decoder hands over a different `h_out`
        // backing. While the backing stays the same, the same provider is returned without
        // allocating; this is why `outputs_` is mutable inside a const `run`.
        if (!outputs_.featureValue("h_out") || !outputs_.multiArray("h_out").isSameArray(h)) {
            outputs_ = FeatureProvider{{"decoder", projection_}, {"h_out", h},
                                       {"c_out", options.outputBackings().find("c_out")->second}};
        }
        return outputs_;
    }
    MultiArray projection_;
    mutable FeatureProvider outputs_;
};

void decodeOneHour(benchmark::State& state) {
    const int64_t spacing = state.range(0);
    const ScriptedJoint joint(spacing);
    const ScriptedPredictor predictor;
    MultiArray encoder({1, hidden, windowFrames}, DataType::float32);
    // Linear index t falls in channel 0 of shape {1, 1024, 188}, so element 0 of frame t holds t.
    // Every window therefore sees local frame indices 0 to 187.
    for (int64_t t = 0; t < windowFrames; ++t) encoder.setValue(t, double(t));
    const TdtDecoderV3 decoder(ASRConfig(16000, TdtConfig::defaults(), hidden));
    TdtDecoderState decoderState(2);

    long counted = 0;
    long tokens = 0;
    for (auto _ : state) {
        // Only the window loop is counted; building the models, the encoder array and the decoder
        // is excluded.
        const long before = allocations.load();
        for (int64_t w = 0; w < windows; ++w) {
            // The same `decoderState` is passed to every window and every iteration. `w *
            // windowFrames` is the window's offset, for example 376 for window 2.
            const TdtHypothesis h = decoder.decodeWithTimings(encoder, windowFrames, windowFrames, predictor, joint,
                                                              decoderState, 0, false, w * windowFrames, std::nullopt,
                                                              nullptr, nullptr, std::nullopt, 0);
            tokens += static_cast<long>(h.ySequence.size());
        }
        counted += allocations.load() - before;
    }
    const double frames = double(windows * windowFrames) * double(state.iterations());
    // `kIsRate` together with `kInvert` reports seconds per frame over all decoded frames.
    state.counters["time_per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_frame"] = double(counted) / frames;
    state.counters["allocs_per_window"] = double(counted) / (double(windows) * double(state.iterations()));
    state.counters["tokens_per_window"] = double(tokens) / (double(windows) * double(state.iterations()));
}

}  // namespace

// 0: silence (blank at every frame); 6: a token every sixth frame, about the rate of speech.
BENCHMARK(decodeOneHour)->Arg(0)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
