/*
 * Sets the manager up. It installs models directly, or loads them from a directory or download,
 * optionally purging the cached repository first. It then runs each model once on dummy input.
 * Each warm-up runs separately, and its failure is only logged, so a loaded model set is never
 * dropped because warming failed.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include <chrono>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/ProfilingLog.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace ml = platform::ml;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

int64_t OfflineDiarizerManager::windowSamples() const {
    return config_.samplesPerWindow();
}

// symlink_status checks the entry itself without following links, and a missing folder is not an
// error. Removal errors are thrown as filesystem_error.
void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& root) {
    const fs::path folder = root / Repo::diarizer.folderName();
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error))) return;
    fs::remove_all(folder, error);
    if (error) throw fs::filesystem_error("Could not remove the diarizer cache", folder, error);
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<ml::ModelConfiguration>& configuration,
                                           bool forceRedownload, std::stop_token stop) {
    // Already-installed models are kept unless a reload is forced.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const fs::path root =
        (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    if (forceRedownload) {
        try {
            // A failed purge is only a warning, and the load is still attempted on whatever
            // remains.
            purgeDiarizerRepo(root);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") +
                            error.what());
        }
    }

    // The loader mends damaged files itself, and only where it may download; what it cannot mend is
    // thrown with the cache left as it is.
    try {
        auto loaded = OfflineDiarizerModels::load(root, configuration, {}, stop);
        // Models are installed before warming, and the prewarm swallows its own errors, so a
        // prewarm problem cannot undo the install.
        initialize(loaded);
        prewarmModelsIfNeeded(loaded);
        logger_.info("Offline diarizer models loaded from " + root.string() + " in " +
                     fixedDecimal(loaded.compilationDuration, 2) + "s");
    } catch (const std::exception& error) {
        logger_.error(std::string("Offline diarizer model load failed: ") + error.what());
        throw;
    }
}

void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    auto start = std::chrono::steady_clock::now();
    try {
        // Each warm-up has its own try so a failure in one still lets the other run; the timer
        // restarts between them.
        prewarmSegmentationModel(*models.segmentationModel);
        logger_.debug("Segmentation model prewarmed in " + fixedDecimal(secondsSince(start), 3) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
    }
    start = std::chrono::steady_clock::now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug("Embedding stack prewarmed in " + fixedDecimal(secondsSince(start), 3) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
    }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const ml::Model& model) const {
    const int64_t samples = windowSamples();
    // A window of zero or fewer samples throws here, and prewarmModelsIfNeeded logs it as skipped.
    if (samples <= 0)
        throw OfflineDiarizationError::invalidConfiguration("Segmentation window has no samples");
    ANEMemoryOptimizer optimizer;
    const auto audio = optimizer.createAlignedArray({1, 1, samples}, ml::DataType::float32);
    // Predicts on a 1×1×samples float32 array bound to the "audio" input; the result is discarded.
    model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", audio}}));
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                        PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    SegmentationOutput segmentation;
    // A fake segmentation of one chunk, one frame and one speaker with full weight lets the
    // extractor run once end to end.
    segmentation.logProbs = {WindowFrames(1, 1, 0.0f)};
    segmentation.speakerWeights = {WindowFrames(1, 1, 1.0f)};
    segmentation.numChunks = 1;
    segmentation.numFrames = 1;
    segmentation.numSpeakers = 1;
    segmentation.chunkOffsets = {0.0};
    // The frame duration is kept at 1 ms or more even when the configured window is zero or
    // negative.
    segmentation.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    extractor.extractEmbeddings(
        std::vector<float>(static_cast<std::size_t>(std::max<int64_t>(0, windowSamples())), 0.0f),
        segmentation);
}

}  // namespace vocalith
