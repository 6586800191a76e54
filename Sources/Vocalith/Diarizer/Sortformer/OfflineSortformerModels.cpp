/*
 * Wraps the whole-file Sortformer model. It loads the model from a local path or from the model
 * hub, then allocates one mel input of shape 1 x 128 x 3072 and one length input for each
 * instance. runOffline writes one window into those inputs, runs the prediction and returns
 * "speaker_preds". Copies of an instance point at the same input arrays through arrays_, so
 * windows from copies must not run at the same time; OfflineSortformerDiarizer keeps this by
 * running every window under its lock.
 */
#include "Vocalith/Diarizer/Sortformer/OfflineSortformerModels.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/SystemInfo.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace ml = platform::ml;

namespace {

using Clock = std::chrono::steady_clock;

// A function-local static, so the logger is built on first use.
const AppLogger& logger() {
    static const AppLogger instance("OfflineSortformerModels");
    return instance;
}

double elapsed(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// Both arrays are created once and refilled for every window instead of being reallocated.
struct OfflineSortformerModels::Arrays {
    ANEMemoryOptimizer memoryOptimizer;
    ml::MultiArray melArray, melLengthArray;
};

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<ml::Model> main, double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      config_(config),
      arrays_(std::make_shared<Arrays>()) {
    auto& a = *arrays_;
    // The mel array holds 128 bands of 3072 frames each (384 output frames * 8), which is 393216
    // floats.
    a.melArray = a.memoryOptimizer.createAlignedArray({1, config.melFeatures, config.windowMelFrames()},
                                                      ml::DataType::float32);
    a.melLengthArray = a.memoryOptimizer.createAlignedArray({1}, ml::DataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const fs::path& modelPath,
                                                      ml::ComputeUnits computeUnits) {
    const auto start = Clock::now();
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    // Only the ".mlmodelc" extension decides whether the model is loaded directly or compiled
    // first.
    auto model = modelPath.extension() == ".mlmodelc"
                     ? ml::Model::load(modelPath, configuration)
                     : SortformerModels::compileAndLoad(modelPath, configuration);
    logger().info("Loaded offline Sortformer model in " + StringUtils::fixed(elapsed(start), 2) + "s " +
                  "(computeUnits=" + std::to_string(static_cast<int>(computeUnits)) + ")");
    // elapsed is measured again here, so the stored duration also includes the logging step.
    return OfflineSortformerModels(config, std::move(model), elapsed(start));
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<fs::path>& cacheDirectory,
    ml::ComputeUnits computeUnits, const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    const auto start = Clock::now();
    const fs::path modelsFolder =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const std::string path = ModelNames::Sortformer::offlineBundle(config.precision);
    logger().info("Downloading offline Sortformer model: " + path + "...");
    SystemInfo::logOnce(logger());
    // The bundle path serves both as the requested name and as the key of the returned map. A
    // missing key or a null model becomes modelLoadFailed.
    auto models = ModelHub::loadModels(Repo::sortformer, {path}, modelsFolder, computeUnits, path,
                                       DownloadConfig::defaults(), progressHandler, stop);
    const auto found = models.find(path);
    if (found == models.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from the model hub");
    }
    logger().info("Offline Sortformer model loaded from the model hub in " +
                  StringUtils::fixed(elapsed(start), 2) + "s");
    return OfflineSortformerModels(config, found->second, elapsed(start));
}

std::vector<float> OfflineSortformerModels::runOffline(const std::vector<float>& melTimeMajor,
                                                       std::int64_t validMelFrames) const {
    auto& a = *arrays_;
    const std::int64_t W = config_.windowMelFrames();
    const std::int64_t C = config_.melFeatures;
    if (validMelFrames < 0) throw SortformerError::invalidState("negative mel frame count");
    // Frames beyond one window are ignored, and a negative count has already been rejected above.
    const std::int64_t n = std::min(W, validMelFrames);
    if (static_cast<std::int64_t>(melTimeMajor.size()) < n * C) {
        throw SortformerError::invalidState("mel input holds " + std::to_string(melTimeMajor.size()) +
                                            " values, fewer than " + std::to_string(n * C));
    }
    // Band-major in the model: frame i of band j sits at j * W + i; frames after the valid ones are zero.
    float* mel = a.melArray.data<float>();
    // The loops transpose frame-major input into band-major layout. For example, frame 2 of band 5
    // is read from 2 * 128 + 5 = 261 and written to 5 * 3072 + 2 = 15362.
    for (std::int64_t j = 0; j < C; ++j) {
        float* band = mel + j * W;
        for (std::int64_t i = 0; i < n; ++i) band[i] = melTimeMajor[static_cast<std::size_t>(i * C + j)];
        // Zeroing the tail matters because the array is reused, and a shorter last window would
        // otherwise keep frames from the previous window.
        std::fill(band + n, band + W, 0.0f);
    }
    // mel_length tells the model how many leading frames hold real data. n is at most 3072, so it
    // fits in int32.
    a.melLengthArray.data<std::int32_t>()[0] = static_cast<std::int32_t>(n);
    const auto result =
        mainModel_->prediction(ml::FeatureProvider{{"mel", a.melArray}, {"mel_length", a.melLengthArray}});
    const auto preds = result.multiArray("speaker_preds");
    // A missing output or an output that is not float32 raises the same inferenceFailed error.
    if (!preds || preds.dataType() != ml::DataType::float32)
        throw SortformerError::inferenceFailed("Missing speaker_preds");
    return preds.toFloats();
}

}  // namespace vocalith
