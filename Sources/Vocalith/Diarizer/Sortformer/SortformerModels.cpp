/*
 * Loads the streaming Sortformer model, either by compiling a local model into a scratch folder or
 * through the model hub. It picks compute units from the variant, the precision and the physical
 * memory, and allocates the six model input arrays once per SortformerModels. `runMainModel`
 * copies a chunk, the FIFO and the speaker cache into those shared arrays and writes their lengths
 * as int32. It then runs one prediction and collects speaker predictions, chunk embeddings and the
 * embedding length from whichever of two output names the model provides. `embeddedConfig` reads
 * the exported streaming geometry from the model's metadata.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ScratchFolder.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace ml = platform::ml;

namespace {

using SortformerModelsClock = std::chrono::steady_clock;

const AppLogger& sortformerModelsLogger() {
    // A function-local static, so one logger is built on first use and shared by every call.
    static const AppLogger instance("SortformerModels");
    return instance;
}

double secondsSince(SortformerModelsClock::time_point start) {
    return std::chrono::duration<double>(SortformerModelsClock::now() - start).count();
}

// Returns 0 when either sysconf query fails. `recommendedComputeUnits` then sees 0 GiB and treats
// the machine as below 8 GiB.
std::uint64_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0
               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
               : 0;
}

// A decimal integer with an optional sign and nothing else, within 64 bits.
std::optional<std::int64_t> parseInteger(const std::string& text) {
    // The sign is stripped by hand because from_chars does not accept a leading '+'. For example,
    // "+42" gives 42, while "-", "" and "12a" give nullopt.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Only a minus sign is put back; a '+' simply disappears.
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // Values outside 64 bits come back as result_out_of_range and give nullopt rather than a
    // clamped value.
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return value;
}

std::int32_t int32Value(std::int64_t value, const char* what) {
    // Negative values are refused along with values beyond int32, so a length of −1 throws instead
    // of wrapping.
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) {
        throw SortformerError::invalidState(std::string(what) + " " + std::to_string(value) +
                                            " is out of range");
    }
    return static_cast<std::int32_t>(value);
}

// The first present output of the names that reads as `type`; an empty array when none does.
ml::MultiArray outputOf(const ml::FeatureProvider& result, std::initializer_list<const char*> names,
                        ml::DataType type, bool nonEmpty = false) {
    // Names are tried in the order given, so the first listed name wins when the model provides
    // both. With nonEmpty, a zero-element array falls through to the next name.
    for (const char* name : names) {
        auto array = result.multiArray(name);
        if (array && array.dataType() == type && (!nonEmpty || array.count() > 0)) return array;
    }
    return {};
}

}  // namespace

// Held through a shared_ptr, so copies of SortformerModels write into the same buffers and the
// same optimizer.
struct SortformerModels::Arrays {
    ANEMemoryOptimizer memoryOptimizer;
    ml::MultiArray chunkArray, chunkLengthArray, fifoArray, fifoLengthArray, spkcacheArray,
        spkcacheLengthArray;
};

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<ml::Model> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      arrays_(std::make_shared<Arrays>()) {
    auto& a = *arrays_;
    const auto f32 = ml::DataType::float32;
    const auto i32 = ml::DataType::int32;
    // The middle dimension of each shape is the frame capacity that `runMainModel` checks lengths
    // against.
    a.chunkArray =
        a.memoryOptimizer.createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, f32);
    a.chunkLengthArray = a.memoryOptimizer.createAlignedArray({1}, i32);
    a.fifoArray = a.memoryOptimizer.createAlignedArray({1, config.fifoLen, config.preEncoderDims}, f32);
    a.fifoLengthArray = a.memoryOptimizer.createAlignedArray({1}, i32);
    a.spkcacheArray =
        a.memoryOptimizer.createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, f32);
    a.spkcacheLengthArray = a.memoryOptimizer.createAlignedArray({1}, i32);
}

ml::ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
    return recommendedComputeUnits(config, physicalMemory());
}

ml::ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                           std::uint64_t physicalMemoryBytes) {
    using Variant = ModelNames::Sortformer::Variant;
    const auto& variant = config.modelVariant;
    // Without a variant the configuration is never high-context, and the default applies.
    const bool highContext =
        variant && (*variant == Variant::highContextV2 || *variant == Variant::highContextV2_1);
    // Bytes are converted to GiB: 8,589,934,592 bytes gives exactly 8.0, which is not below 8, so
    // that machine still gets all units.
    const double gibibytes = static_cast<double>(physicalMemoryBytes) / static_cast<double>(1ull << 30);
    if (highContext && config.precision == ModelNames::Sortformer::ModelPrecision::fp16 && gibibytes < 8.0) {
        const std::string caseName = *variant == Variant::highContextV2 ? "highContextV2" : "highContextV2_1";
        sortformerModelsLogger().warning(
            "Loading large fp16 " + caseName + " head on a " + StringUtils::fixed(gibibytes, 1) +
            "GB device with .cpuOnly to avoid a compile that can take many minutes. Use "
            "SortformerConfig.precision = .palettized for a smaller ~330MB build, or pass "
            "computeUnits explicitly to override.");
        return ml::ComputeUnits::cpuOnly;
    }
    return ml::ComputeUnits::all;
}

std::shared_ptr<ml::Model> SortformerModels::compileAndLoad(const fs::path& path,
                                                            const ml::ModelConfiguration& configuration) {
    // Kept in an optional so that a filesystem error while creating the folder can be rethrown as
    // modelLoadFailed. The folder object stays alive until load has returned.
    std::optional<ScratchFolder> scratch;
    try {
        scratch.emplace("vocalith-sortformer");
    } catch (const fs::filesystem_error& error) {
        throw SortformerError::modelLoadFailed("cannot create a temporary folder to compile " +
                                               path.string() + ": " + error.code().message());
    }
    // The compiled model is named after the source file and placed inside the scratch folder.
    return ml::Model::load(ml::Model::compileModel(path, scratch->path() / path.filename()), configuration);
}

ml::ModelConfiguration SortformerModels::defaultConfiguration() {
    ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // Any value of CI counts, even an empty one, because only getenv returning non-null is tested.
    configuration.computeUnits =
        std::getenv("CI") ? ml::ComputeUnits::cpuAndNeuralEngine : ml::ComputeUnits::all;
    return configuration;
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        std::optional<ml::ComputeUnits> computeUnits) {
    sortformerModelsLogger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = SortformerModelsClock::now();
    sortformerModelsLogger().info("Compiling main model...");
    ml::ModelConfiguration configuration;
    // Compute units passed explicitly always override the memory-based recommendation.
    configuration.computeUnits = computeUnits ? *computeUnits : recommendedComputeUnits(config);
    auto model = compileAndLoad(mainModelPath, configuration);
    // Logs the compute units the loaded model reports, printed as their integer value.
    sortformerModelsLogger().info("Loaded main Sortformer model (computeUnits=" +
                                  std::to_string(static_cast<int>(model->configuration().computeUnits)) +
                                  ")");
    // The elapsed time covers both compiling and loading, and it becomes the value returned by
    // compilationDuration().
    const double elapsed = secondsSince(start);
    sortformerModelsLogger().info("Models loaded in " + StringUtils::fixed(elapsed, 2) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       std::optional<ml::ComputeUnits> computeUnits,
                                                       const DownloadProgressHandler& progressHandler,
                                                       std::stop_token stop) {
    sortformerModelsLogger().info("Loading Sortformer models from the model hub...");
    const auto start = SortformerModelsClock::now();
    const fs::path modelsFolder =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    // Without a variant there is no bundle file name to request.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::string path = config.modelVariant->fileName(config.precision);
    sortformerModelsLogger().info("Downloading Sortformer models from the model hub from bundle: " + path +
                                  "...");
    const ml::ComputeUnits units = computeUnits ? *computeUnits : recommendedComputeUnits(config);
    SystemInfo::logOnce(sortformerModelsLogger());
    auto models = ModelHub::loadModels(Repo::sortformer, {path}, modelsFolder, units, path,
                                       DownloadConfig::defaults(), progressHandler, stop);
    const auto found = models.find(path);
    // Both a missing entry and a null model pointer end as modelLoadFailed.
    if (found == models.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from the model hub");
    }
    const double elapsed = secondsSince(start);
    sortformerModelsLogger().info("Sortformer models loaded from the model hub in " +
                                  StringUtils::fixed(elapsed, 2) + "s");
    return SortformerModels(config, found->second, elapsed);
}

// All five keys must be present and parse as integers. Any gap gives nullopt rather than a partial
// config. Negative values are passed through unchecked.
std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    if (!mainModel_) return std::nullopt;
    const auto& metadata = mainModel_->description().metadata;
    std::int64_t values[5];
    const char* keys[5] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len",
                           "spkcache_len"};
    for (int i = 0; i < 5; ++i) {
        const auto found = metadata.find(keys[i]);
        if (found == metadata.end()) return std::nullopt;
        const auto value = parseInteger(found->second);
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    return EmbeddedConfig{values[0], values[1], values[2], values[3], values[4]};
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(
    const std::vector<float>& chunk, std::int64_t chunkLength, const std::vector<float>& spkcache,
    std::int64_t spkcacheLength, const std::vector<float>& fifo, std::int64_t fifoLength,
    const SortformerConfig& /*config*/) const {
    // These arrays are shared with every copy, so two calls running at once would overwrite each
    // other's inputs.
    auto& a = *arrays_;
    // An input the array cannot hold would lose frames without a word; the caller's sizes are wrong.
    const auto fill = [&](const std::vector<float>& source, const ml::MultiArray& array, std::int64_t length,
                          const char* what) {
        // Two separate limits apply: the value count against the array's element count, and the
        // frame length against the array's second dimension.
        if (static_cast<std::int64_t>(source.size()) > array.count()) {
            throw SortformerError::invalidState(
                std::string(what) + " holds " + std::to_string(source.size()) +
                " values, more than the model input's " + std::to_string(array.count()));
        }
        if (length > array.shape()[1]) {
            throw SortformerError::invalidState(std::string(what) + " length " + std::to_string(length) +
                                                " exceeds the model input's " +
                                                std::to_string(array.shape()[1]) + " frames");
        }
        a.memoryOptimizer.optimizedCopy(std::span<const float>(source), array, 0, true);
    };
    fill(chunk, a.chunkArray, chunkLength, "chunk");
    fill(fifo, a.fifoArray, fifoLength, "fifo");
    fill(spkcache, a.spkcacheArray, spkcacheLength, "spkcache");
    // int32Value throws for negative lengths as well as for lengths above int32.
    a.chunkLengthArray.data<std::int32_t>()[0] = int32Value(chunkLength, "chunk length");
    a.fifoLengthArray.data<std::int32_t>()[0] = int32Value(fifoLength, "fifo length");
    a.spkcacheLengthArray.data<std::int32_t>()[0] = int32Value(spkcacheLength, "spkcache length");

    const ml::FeatureProvider inputs{
        {"chunk", a.chunkArray},       {"chunk_lengths", a.chunkLengthArray},
        {"spkcache", a.spkcacheArray}, {"spkcache_lengths", a.spkcacheLengthArray},
        {"fifo", a.fifoArray},         {"fifo_lengths", a.fifoLengthArray}};
    const auto result = mainModel_->prediction(inputs);

    // Float32 only. The "_out" name is preferred whenever both names exist.
    const auto preds = outputOf(result, {"speaker_preds_out", "speaker_preds"}, ml::DataType::float32);
    if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    // nonEmpty is set here so that `length.value(0)` below always has an element to read.
    const auto length = outputOf(result, {"chunk_pre_encoder_lengths_out", "chunk_pre_encoder_lengths"},
                                 ml::DataType::int32, true);
    if (!length)
        throw SortformerError::inferenceFailed(
            "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    auto embs =
        outputOf(result, {"chunk_pre_encoder_embs_out", "chunk_pre_encoder_embs"}, ml::DataType::float32);
    // This platform reads half floats everywhere, so the half-float form of the "_out" output always counts.
    if (!embs) embs = outputOf(result, {"chunk_pre_encoder_embs_out"}, ml::DataType::float16);
    if (!embs) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");

    MainModelOutput out;
    out.predictions = preds.toFloats();
    out.chunkEmbeddings = embs.toFloats();
    // Narrowed to int32 first and then widened, so the length carries the int32 value the model
    // wrote.
    out.chunkLength = static_cast<std::int64_t>(static_cast<std::int32_t>(length.value(0)));
    return out;
}

}  // namespace vocalith
