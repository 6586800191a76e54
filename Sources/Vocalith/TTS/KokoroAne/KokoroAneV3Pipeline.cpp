/*
 * Runs the v3 synthesis of one token sequence in a 256-value style, whose first half is the timbre
 * and whose second half is style_s. Albert runs as the smallest bucketed model that holds the
 * tokens, or else as the unbucketed one; PostAlbert, Alignment and Prosody follow. When a decoder
 * bucket holds the frame count, the CPU native source, that bucket's decoder and the source
 * generator make the audio. Otherwise Noise and Vocoder do, and Tail finishes unless the generator
 * returned audio itself. Models sit in one map under string keys, opened from folders or injected,
 * and synthesize checks the input and then runs one call at a time under the lock.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneV3Pipeline.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>

#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneV3Error.hpp"
#include "Vocalith/TTS/Shared/TtsArrays.hpp"

namespace vocalith {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::ModelConfiguration;
using platform::ml::MultiArray;
using platform::ml::Shape;

namespace {

// The per-token width of bert_dur; a bucket's output is cut to tokens × 768 values.
constexpr int hiddenSize = 768;
// The cap on the total frames of one run; 2000 frames also give the native source exactly its
// 4000-value F0 limit.
constexpr int maxFrames = 2000;
constexpr float minimumSpeed = 5.9604645e-8f;  // 2^-24, the smallest positive half
constexpr float maximumSpeed = 65504.0f;       // the largest half
// The fill value of the generator's weights_x10 and weights_x60 inputs.
constexpr float sourceWeight = 0.0009765625f;  // 2^-10

const char* const invalidInputText = "Expected 2...512 valid tokens, finite 256-value style and positive speed";

// Formats 128 bits from a per-thread engine as uppercase hex in 8-4-4-4-12 groups, 36 characters
// plus the terminator; it is used only to name a staging folder.
std::string randomUuid() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    const uint64_t high = engine();
    const uint64_t low = engine();
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

// The compiled folder when there is one, else the package compiled once and left beside it for later
// loads. Two processes may compile at once: the loser of the rename uses the winner's folder.
std::shared_ptr<const Model> open(const fs::path& folder, const std::string& baseName, ComputeUnits units,
                                  bool lowPrecision) {
    ModelConfiguration configuration;
    configuration.computeUnits = units;
    // Low-precision GPU accumulation comes from the caller: it is on for the seven base models and
    // off for the buckets and the generator.
    configuration.allowLowPrecisionAccumulationOnGPU = lowPrecision;
    const fs::path compiled = folder / (baseName + ".mlmodelc");
    const fs::path package = folder / (baseName + ".mlpackage");
    std::error_code error;
    // An existing compiled folder wins; errors from exists go into error and count as absent.
    if (fs::exists(compiled, error)) return Model::load(compiled, configuration);
    // With neither a compiled folder nor a package, the base name is reported as missing.
    if (!fs::exists(package, error)) throw KokoroAneV3Error::missingModel(baseName);
    // A random suffix gives each compile its own folder, so concurrent compiles never write into
    // the same place.
    const fs::path staging = folder / (baseName + ".mlmodelc." + randomUuid());
    try {
        Model::compileModel(package, staging);
        fs::rename(staging, compiled, error);
        // A failed rename is accepted when the compiled folder exists anyway and throws only
        // otherwise; the catch then removes the staging folder and rethrows.
        if (error && !fs::exists(compiled)) throw fs::filesystem_error("cannot move compiled model", staging, compiled, error);
    } catch (...) {
        fs::remove_all(staging, error);
        throw;
    }
    // After a won rename the staging folder is already gone; after a lost one, this removes this
    // process's own compile.
    fs::remove_all(staging, error);
    return Model::load(compiled, configuration);
}

// Buckets are sorted ascending, so the first one that holds count is the smallest: with {16, 32,
// 64}, 20 picks 32 and 70 picks none.
std::optional<int> firstBucketHolding(const std::vector<int>& buckets, int64_t count) {
    for (const int bucket : buckets) {
        if (bucket >= count) return bucket;
    }
    return std::nullopt;
}

MultiArray outputOf(const FeatureProvider& outputs, const std::string& name) {
    MultiArray array = outputs.multiArray(name);
    if (!array) throw KokoroAneV3Error::missingOutput(name);
    return array;
}

MultiArray half(const MultiArray& array) { return TtsArrays::float16Array(array.shape(), array); }
MultiArray single(const MultiArray& array) { return TtsArrays::float32Array(array.shape(), array); }

// The element count is the product of the dimensions, so [1, 1, 200] gives 200 ones, stored as
// halves or singles by type.
MultiArray ones(const Shape& shape, DataType type) {
    int64_t count = 1;
    for (const int64_t d : shape) count *= d;
    const std::vector<float> values(static_cast<std::size_t>(count), 1.0f);
    return type == DataType::float16 ? TtsArrays::float16Array(shape, values) : TtsArrays::float32Array(shape, values);
}

double milliseconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace

KokoroAneV3Pipeline::KokoroAneV3Pipeline(const fs::path& baseDirectory, const fs::path& fastDirectory,
                                         const fs::path& decoderDirectory)
    : source_(fastDirectory / "native-source.json") {
    albertBuckets_ = buckets(fastDirectory, "KokoroAlbert_");
    decoderBuckets_ = buckets(decoderDirectory, "KokoroDecoderPre_");
    // Both bucket lists must be non-empty, or missingModel("Static buckets") is thrown before any
    // model is opened.
    if (albertBuckets_.empty() || decoderBuckets_.empty()) throw KokoroAneV3Error::missingModel("Static buckets");
    // Each name is copied into a std::string, so == compares text rather than pointers.
    for (const std::string name : {"Albert", "PostAlbert", "Alignment", "Prosody", "Noise", "Vocoder", "Tail"}) {
        // Prosody, Noise and Tail load their _v2 builds; Noise and Tail run on CPU and GPU, and
        // the rest on CPU and Neural Engine.
        const bool versioned = name == "Prosody" || name == "Noise" || name == "Tail";
        const bool gpu = name == "Noise" || name == "Tail";
        models_[name] = open(baseDirectory, "Kokoro" + name + (versioned ? "_v2" : ""),
                             gpu ? ComputeUnits::cpuAndGPU : ComputeUnits::cpuAndNeuralEngine, true);
    }
    // Bucket models are keyed "Albert_" or "Decoder_" plus the size, the keys that run looks up.
    for (const int bucket : albertBuckets_) {
        models_["Albert_" + std::to_string(bucket)] =
            open(fastDirectory, "KokoroAlbert_" + std::to_string(bucket), ComputeUnits::cpuAndNeuralEngine, false);
    }
    for (const int bucket : decoderBuckets_) {
        models_["Decoder_" + std::to_string(bucket)] = open(decoderDirectory, "KokoroDecoderPre_" + std::to_string(bucket),
                                                            ComputeUnits::cpuAndNeuralEngine, false);
    }
    models_["SourceGenerator"] = open(fastDirectory, "KokoroSourceGenerator", ComputeUnits::cpuAndGPU, false);
}

// No model is checked here: a missing key surfaces as missingModel when predict reaches it. The
// bucket lists are sorted and deduplicated, as firstBucketHolding needs.
KokoroAneV3Pipeline::KokoroAneV3Pipeline(Models models, std::vector<int> albertBuckets, std::vector<int> decoderBuckets,
                                         KokoroAneV3NativeSource source)
    : models_(std::move(models)), source_(std::move(source)) {
    const auto normalised = [](std::vector<int> values) {
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        return values;
    };
    albertBuckets_ = normalised(std::move(albertBuckets));
    decoderBuckets_ = normalised(std::move(decoderBuckets));
}

// Scans folder for ".mlpackage" or ".mlmodelc" entries named prefix followed by a whole decimal
// int. KokoroAlbert_64.mlpackage gives 64, while KokoroAlbert_64a and KokoroAlbert_ are skipped.
// The set merges a package and its compiled folder into one size and returns the sizes ascending.
std::vector<int> KokoroAneV3Pipeline::buckets(const fs::path& folder, const std::string& prefix) {
    std::set<int> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const fs::path& path = entry.path();
        const std::string extension = path.extension().string();
        if (extension != ".mlpackage" && extension != ".mlmodelc") continue;
        const std::string stem = path.stem().string();
        if (stem.size() <= prefix.size() || stem.compare(0, prefix.size(), prefix) != 0) continue;
        const char* first = stem.data() + prefix.size();
        const char* last = stem.data() + stem.size();
        int value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc() && end == last) found.insert(value);
    }
    return {found.begin(), found.end()};
}

KokoroAneV3Pipeline::Result KokoroAneV3Pipeline::synthesize(std::span<const int32_t> inputIds,
                                                            std::span<const float> style, float speed,
                                                            std::stop_token stop) {
    // The token count must lie in 2...maxTokens; casting to unsigned turns a negative id into a
    // huge value, so -1 also fails the maxTokenId bound.
    const bool tokensValid = inputIds.size() >= 2 && inputIds.size() <= maxTokens &&
                             std::all_of(inputIds.begin(), inputIds.end(), [](int32_t id) {
                                 return static_cast<uint32_t>(id) <= static_cast<uint32_t>(maxTokenId);
                             });
    const bool styleValid = style.size() == styleLength &&
                            std::all_of(style.begin(), style.end(), [](float v) { return std::isfinite(v); });
    // Speed reaches the model as a half, so it must be a positive half.
    const bool speedValid = std::isfinite(speed) && speed >= minimumSpeed && speed <= maximumSpeed;
    if (!tokensValid || !styleValid || !speedValid) throw KokoroAneV3Error::invalidInput(invalidInputText);
    // Inputs are checked before the lock, so rejected calls never wait; the lock lets only one run
    // at a time use the models.
    std::lock_guard guard(lock_);
    return run(inputIds, style, speed, stop);
}

FeatureProvider KokoroAneV3Pipeline::predict(const std::string& key, FeatureProvider::Dictionary inputs, Result& result,
                                             const std::stop_token& stop) const {
    // A key that is absent or maps to null throws missingModel(key).
    const auto found = models_.find(key);
    if (found == models_.end() || !found->second) throw KokoroAneV3Error::missingModel(key);
    const Model& model = *found->second;
    // The timing starts before input conversion, so it includes any conversion made below.
    const auto start = std::chrono::steady_clock::now();
    // Intermediate tensors travel as halves; a model that declares another float type gets a copy.
    for (auto& [name, value] : inputs) {
        const auto* declared = model.description().input(name);
        const MultiArray array = value.multiArrayValue();
        // Only a float16 or float32 declaration triggers conversion; inputs that are not arrays,
        // and other types, are passed as given.
        if (!declared || !array || declared->dataType == array.dataType()) continue;
        if (declared->dataType == DataType::float16) value = half(array);
        if (declared->dataType == DataType::float32) value = single(array);
    }
    // Cancellation is checked right before each model call, not during it.
    checkCancellation(stop);
    FeatureProvider outputs = model.prediction(FeatureProvider(std::move(inputs)));
    // Timings are keyed by model key, so a bucket run records, for example, "Albert_32".
    result.timings[key] = milliseconds(std::chrono::steady_clock::now() - start);
    return outputs;
}

MultiArray KokoroAneV3Pipeline::resizeTime(const MultiArray& array, int64_t length) {
    const Shape& shape = array.shape();
    const std::size_t rank = shape.size();
    if ((rank != 2 && rank != 3) || shape[0] != 1 || array.dataType() != DataType::float16 || length < 1) {
        throw KokoroAneV3Error::invalidInput("Invalid resize shape");
    }
    Shape resizedShape = shape;
    resizedShape.back() = length;
    const MultiArray resized(resizedShape, DataType::float16);
    // Rank 2 is treated as a single channel with a channel stride of 0.
    const int64_t channels = rank == 3 ? shape[1] : 1;
    const int64_t channelStride = rank == 3 ? array.strides()[1] : 0;
    const int64_t timeStride = array.strides().back();
    // Copies the first min(length, old length) steps of every channel, reading the source through
    // its strides and writing the result densely. [1, 512, 37] resized to 64 copies 37 steps per
    // channel and writes nothing to steps 37-63.
    const int64_t kept = std::min(length, shape.back());
    const _Float16* from = array.data<_Float16>();
    _Float16* to = resized.data<_Float16>();
    for (int64_t ch = 0; ch < channels; ++ch) {
        for (int64_t t = 0; t < kept; ++t) to[ch * length + t] = from[ch * channelStride + t * timeStride];
    }
    return resized;
}

KokoroAneV3Pipeline::Result KokoroAneV3Pipeline::run(std::span<const int32_t> inputIds, std::span<const float> style,
                                                     float speed, const std::stop_token& stop) {
    Result result;
    const auto tokens = static_cast<int64_t>(inputIds.size());
    const Shape tokenShape{1, tokens};
    const MultiArray ids = TtsArrays::int32Array(tokenShape, inputIds);
    const MultiArray mask = TtsArrays::int32Array(tokenShape, std::vector<int32_t>(inputIds.size(), 1));
    // The style's second half is style_s and its first half is the timbre.
    const MultiArray styleS = TtsArrays::float16Array({1, 128}, style.subspan(128, 128));
    const MultiArray timbre = TtsArrays::float16Array({1, 128}, style.subspan(0, 128));
    const MultiArray speedArray = TtsArrays::float16Array({1}, std::span<const float>(&speed, 1));

    MultiArray bertDur;
    if (const auto bucket = firstBucketHolding(albertBuckets_, tokens)) {
        std::vector<int32_t> padded(inputIds.begin(), inputIds.end());
        // Padding ids are 0, with a mask of 0; 20 tokens in bucket 32 get 12 masked positions.
        padded.resize(static_cast<std::size_t>(*bucket), 0);
        std::vector<int32_t> paddedMask(static_cast<std::size_t>(*bucket), 0);
        std::fill_n(paddedMask.begin(), tokens, 1);
        const Shape bucketShape{1, *bucket};
        const FeatureProvider out = predict("Albert_" + std::to_string(*bucket),
                                            {{"input_ids", TtsArrays::int32Array(bucketShape, padded)},
                                             {"attention_mask", TtsArrays::int32Array(bucketShape, paddedMask)}},
                                            result, stop);
        std::vector<float> values = TtsArrays::readFloats(outputOf(out, "bert_dur"));
        // For 20 tokens the first 20 × 768 = 15360 values are kept and the rest are dropped.
        const auto needed = static_cast<std::size_t>(tokens * hiddenSize);
        // A bucket model that returns less than its contract would otherwise be read past its end.
        if (values.size() < needed) throw KokoroAneV3Error::invalidInput("Invalid Albert output");
        values.resize(needed);
        bertDur = TtsArrays::float16Array({1, tokens, hiddenSize}, values);
    } else {
        const FeatureProvider out = predict("Albert", {{"input_ids", ids}, {"attention_mask", mask}}, result, stop);
        bertDur = half(outputOf(out, "bert_dur"));
    }

    const FeatureProvider post = predict(
        "PostAlbert",
        {{"bert_dur", bertDur}, {"input_ids", ids}, {"attention_mask", mask}, {"style_s", styleS}, {"speed", speedArray}},
        result, stop);
    const std::vector<float> durations = TtsArrays::readFloats(outputOf(post, "duration"));
    // Exactly one duration per token is required.
    if (static_cast<int64_t>(durations.size()) != tokens) throw KokoroAneV3Error::invalidInput("Invalid predicted durations");
    int64_t frames = 0;
    for (const float value : durations) {
        // Each duration must lie in 0...2000; the negated test also rejects NaN.
        if (!(value >= 0.0f && value <= static_cast<float>(maxFrames))) {
            throw KokoroAneV3Error::invalidInput("Invalid predicted durations");
        }
        // lround rounds half away from zero, and every token gets at least one frame: 0.4 gives 1
        // and 2.5 gives 3.
        const auto count = std::max<int32_t>(1, static_cast<int32_t>(std::lround(value)));
        result.predictedDurations.push_back(count);
        frames += count;
    }
    if (frames < 2 || frames > maxFrames) throw KokoroAneV3Error::invalidInput("Audio exceeds 2000-frame limit");
    result.acousticFrames = frames;

    const MultiArray d = half(outputOf(post, "d"));
    const MultiArray tEn = half(outputOf(post, "t_en"));
    const FeatureProvider aligned = predict(
        "Alignment", {{"pred_dur", TtsArrays::int32Array(tokenShape, result.predictedDurations)}, {"d", d}, {"t_en", tEn}},
        result, stop);
    const MultiArray asr = half(outputOf(aligned, "asr"));
    const MultiArray en = half(outputOf(aligned, "en"));

    const FeatureProvider prosody = predict("Prosody", {{"en", en}, {"style_s", styleS}}, result, stop);
    // The raw F0 output is kept for the native source's curve and for the float32 noise input; f0
    // is its half version.
    const MultiArray f0Output = outputOf(prosody, "F0");
    const MultiArray f0 = half(f0Output);
    const MultiArray energy = half(outputOf(prosody, "N"));

    MultiArray preTail;
    MultiArray audio;
    // The fast route is taken only when a decoder bucket holds all the frames.
    if (const auto bucket = firstBucketHolding(decoderBuckets_, frames)) {
        result.usedFastVocoder = true;
        const int64_t c = *bucket;
        const auto sourceStart = std::chrono::steady_clock::now();
        const std::vector<float> curve = TtsArrays::readFloats(f0Output);
        // Two F0 values per frame; any other count would give "har" a length the generator does not take.
        if (static_cast<int64_t>(curve.size()) != 2 * frames) throw KokoroAneV3Error::invalidInput("Invalid F0 output");
        // 2 × frames F0 values give 600 × frames samples and 120 × frames + 1 spectrum frames,
        // which is harLength. For example, 100 frames give 200 values, 60000 samples and 12001
        // columns of 22 channels.
        const std::vector<float> spectrum = source_.spectrum(source_.waveform(curve));
        const int64_t harLength = 120 * frames + 1;
        const MultiArray har = TtsArrays::float32Array({1, KokoroAneV3NativeSource::channels, harLength}, spectrum);
        result.timings["NativeSource"] = milliseconds(std::chrono::steady_clock::now() - sourceStart);

        std::vector<float> decoderMask(static_cast<std::size_t>(c), 0.0f);
        // 1 marks the real frames and 0 the bucket's padding.
        std::fill_n(decoderMask.begin(), frames, 1.0f);
        const FeatureProvider decoded =
            predict("Decoder_" + std::to_string(c),
                    {{"asr", resizeTime(asr, c)},
                     {"F0_curve", resizeTime(f0, 2 * c)},
                     {"N_pred", resizeTime(energy, 2 * c)},
                     {"style_timbre", timbre},
                     {"mask", TtsArrays::float16Array({1, 1, c}, decoderMask)}},
                    result, stop);
        // The decoder's features are resized back to 2 × frames, which drops the padded steps.
        const MultiArray features = resizeTime(half(outputOf(decoded, "features")), 2 * frames);

        const auto generator = models_.find("SourceGenerator");
        if (generator == models_.end() || !generator->second) throw KokoroAneV3Error::missingModel("SourceGenerator");
        const auto& description = generator->second->description();
        FeatureProvider::Dictionary inputs;
        // A generator that declares ref_s gets the whole style as float32 and all-ones masks of
        // 2f, 20f and 120f + 1 values; otherwise it gets features, har and the timbre.
        if (description.input("ref_s")) {
            inputs = {{"x_pre", features},
                      {"har", har},
                      {"ref_s", TtsArrays::float32Array({1, styleLength}, style)},
                      {"mask", ones({1, 1, 2 * frames}, DataType::float32)},
                      {"mask_x10", ones({1, 1, 20 * frames}, DataType::float32)},
                      {"mask_x60", ones({1, 1, harLength}, DataType::float32)}};
        } else {
            inputs = {{"features", features}, {"har", har}, {"style_timbre", timbre}};
        }
        if (const auto* weights = description.input("weights_x10")) {
            // The declared shape decides the layout: a second dimension of 1 gives [1, 1, n], and
            // anything else gives [1, n, 1].
            const bool channelsFirst = weights->shape.size() > 1 && weights->shape[1] == 1;
            const auto layout = [&](int64_t count) { return channelsFirst ? Shape{1, 1, count} : Shape{1, count, 1}; };
            const auto filled = [&](int64_t count) {
                return TtsArrays::float16Array(layout(count), std::vector<float>(static_cast<std::size_t>(count), sourceWeight));
            };
            inputs["weights_x10"] = filled(20 * frames);
            inputs["weights_x60"] = filled(harLength);
        }
        const FeatureProvider generated = predict("SourceGenerator", std::move(inputs), result, stop);
        // An "audio" output is used first, then "waveform"; with neither, x_pre is required and
        // goes through Tail.
        if (MultiArray direct = generated.multiArray("audio")) {
            audio = direct;
        } else if (MultiArray waveform = generated.multiArray("waveform")) {
            audio = waveform;
        } else {
            preTail = outputOf(generated, "x_pre");
        }
    } else {
        // The noise route gets F0 as float32 and rebuilds the timbre half as float32.
        const FeatureProvider noise =
            predict("Noise",
                    {{"F0_curve", single(f0Output)}, {"style_timbre", TtsArrays::float32Array({1, 128}, style.subspan(0, 128))}},
                    result, stop);
        const MultiArray source0 = half(outputOf(noise, "x_source_0"));
        const MultiArray source1 = half(outputOf(noise, "x_source_1"));
        const FeatureProvider vocoded = predict("Vocoder",
                                                {{"asr", asr},
                                                 {"F0_curve", f0},
                                                 {"N_pred", energy},
                                                 {"style_timbre", timbre},
                                                 {"x_source_0", source0},
                                                 {"x_source_1", source1}},
                                                result, stop);
        preTail = outputOf(vocoded, "x_pre");
    }
    // Tail runs after the noise route, and also after a generator that returned only x_pre.
    if (!audio) {
        const FeatureProvider tail = predict("Tail", {{"x_pre", single(preTail)}}, result, stop);
        audio = outputOf(tail, "audio");
    }

    result.samples = TtsArrays::readFloats(audio);
    // Whichever route made the audio, it must hold exactly samplesPerFrame samples per frame, all
    // of them finite.
    const bool audioValid = static_cast<int64_t>(result.samples.size()) == samplesPerFrame * frames &&
                            std::all_of(result.samples.begin(), result.samples.end(), [](float v) { return std::isfinite(v); });
    if (!audioValid) throw KokoroAneV3Error::invalidInput("Invalid audio output");
    return result;
}

}  // namespace vocalith
