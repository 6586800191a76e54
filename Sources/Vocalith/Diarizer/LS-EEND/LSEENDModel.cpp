#include "Vocalith/Diarizer/LS-EEND/LSEENDModel.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace fs = std::filesystem;

namespace vocalith {

namespace ml = platform::ml;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("LS-EEND Model");
    return instance;
}

LSEENDMetadata metadataOf(const ml::Model& model) {
    const auto& entries = model.description().metadata;
    const auto config = entries.find("config");
    if (config == entries.end())
        throw LSEENDError::initializationFailed("No `config` found in model metadata");
    return LSEENDMetadata::fromJson(config->second);
}

std::shared_ptr<ml::Model> loadModel(const fs::path& modelURL, ml::ComputeUnits computeUnits) {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    return ml::Model::load(modelURL, configuration);
}

// What an incomplete model keeps that its download would not replace goes: a plain file where its folder
// belongs, and its model files (the cache's rule). Only inside the repository folder: a model folder that
// is a link, or that a link leads to, holds files that may not be ours.
void clearIncompleteModel(const fs::path& repoFolder, const fs::path& folder) {
    std::error_code error;
    const fs::path base = fs::weakly_canonical(repoFolder, error);
    if (error) return;
    const fs::path resolved = fs::weakly_canonical(folder, error);
    if (error) return;
    const fs::path inside = resolved.lexically_relative(base);
    if (inside.empty() || inside == "." || *inside.begin() == "..") return;
    const fs::file_type type = fs::symlink_status(folder, error).type();
    if (error || type == fs::file_type::not_found || type == fs::file_type::symlink) return;
    if (type != fs::file_type::directory) {
        fs::remove(folder, error);
        return;
    }
    ModelCache::dropUnfinishedModelFiles(folder);
}

std::string describeStrides(const ml::Shape& strides) {
    std::string text = "[";
    for (std::size_t i = 0; i < strides.size(); ++i) text += (i ? ", " : "") + std::to_string(strides[i]);
    return text + "]";
}

}  // namespace

LSEENDModel::LSEENDModel(const fs::path& modelURL, ml::ComputeUnits computeUnits)
    : LSEENDModel(loadModel(modelURL, computeUnits)) {}

LSEENDModel::LSEENDModel(std::shared_ptr<ml::Model> model) : model_(std::move(model)) {
    if (!model_) throw LSEENDError::initializationFailed("No model to load");
    metadata_ = metadataOf(*model_);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    const auto& backings = input.predictionOptions().outputBackings();
    const ml::FeatureProvider result = model_->prediction(input.provider(), input.predictionOptions());
    // Every output must have reached its backing: a model that left one out would leave the state or the
    // probabilities of an earlier chunk in place, to be read as this chunk's.
    for (const auto& [name, backing] : backings) {
        const ml::MultiArray produced = result.multiArray(name);
        if (!produced) throw LSEENDError::inferenceFailed("Missing model output " + name);
        if (produced.isSameArray(backing)) continue;
        if (produced.shape() != backing.shape()) {
            throw LSEENDError::inferenceFailed("Model output " + name + " has shape " +
                                               ml::describeShape(produced.shape()) + ", expected " +
                                               ml::describeShape(backing.shape()));
        }
        ml::MultiArray::copy(produced, backing);
    }

    const std::int64_t chunkSize = metadata_.chunkSize;
    const std::int64_t speakers = metadata_.maxSpeakers;
    // A warm-up count from outside the chunk is clamped rather than trusted as a row index.
    const std::int64_t warmup = std::clamp<std::int64_t>(input.warmupFrames, 0, chunkSize);
    const std::int64_t valid = chunkSize - warmup;
    if (valid < 1 || speakers < 1) return {};

    const ml::MultiArray& probs = input.outputProbs();
    const ml::Shape& strides = probs.strides();
    if (strides.empty() || strides.back() != 1) {
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. The model produced strides: " +
                                           describeStrides(strides) + ".");
    }
    const std::int64_t rowStride = strides.size() >= 2 ? strides[1] : speakers;
    const float* base = probs.data<float>();
    std::vector<float> rows(static_cast<std::size_t>(valid * speakers));
    for (std::int64_t frame = warmup; frame < chunkSize; ++frame) {
        std::memcpy(rows.data() + (frame - warmup) * speakers, base + frame * rowStride,
                    static_cast<std::size_t>(speakers) * sizeof(float));
    }
    return rows;
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(
    ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
    const std::optional<fs::path>& cacheDirectory, ml::ComputeUnits computeUnits,
    const DownloadProgressHandler& /*progressHandler*/) {
    const fs::path modelsFolder =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    fs::create_directories(modelsFolder);
    const Repo repo = variant.repo();
    const fs::path repoFolder = modelsFolder / repo.folderName();
    const std::string file = variant.fileName(stepSize);
    const auto subPath = repo.subPath();
    const std::string relativePath = subPath && !subPath->empty() ? *subPath + "/" + file : file;
    const fs::path modelURL = repoFolder / relativePath;

    // A folder left by an interrupted download exists without being a model: only a complete compiled
    // model, its program included, is taken from the cache.
    const ModelCache::NameSet required{relativePath};
    if (!ModelCache::incompleteFiles(repoFolder, required).empty()) {
        // Offline nothing can replace what would be removed, and the download below says so.
        if (!ModelHub::offlineMode()) clearIncompleteModel(repoFolder, modelURL);
        logger().info("Models not found in cache at " + modelURL.string() + "; downloading " + relativePath +
                      "\u2026");
        ModelHub::downloadSubdirectory(repo, relativePath, repoFolder, DownloadConfig::defaults());
    }
    if (!ModelCache::incompleteFiles(repoFolder, required).empty()) {
        throw LSEENDError::initializationFailed("Model hub download completed but mlmodelc missing at " +
                                                modelURL.string() + ". Expected hub path: " + file);
    }
    return std::make_shared<LSEENDModel>(modelURL, computeUnits);
}

}  // namespace vocalith
