/*
 * Loads the encoder and the frame-bucketed synthesizer models of one Mirova variant and keeps them
 * behind `mutex_`. loadIfNeeded fetches the files through MirovaResourceDownloader, records the
 * repository folder and loads the encoder. synthesizer later loads a bucket's file from that
 * recorded folder on its first request, so loadIfNeeded must have run first. Every file load goes
 * through loadModel, which turns a missing file or a loader failure into MirovaError.
 */
#include "Vocalith/TTS/Mirova/MirovaModelStore.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/TTS/Mirova/MirovaConstants.hpp"
#include "Vocalith/TTS/Mirova/MirovaError.hpp"
#include "Vocalith/TTS/Mirova/MirovaResourceDownloader.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

// An empty ModelLoader tests false, so a default-constructed one selects the platform's
// Model::load.
MirovaModelStore::MirovaModelStore(MirovaVariant variant, std::optional<fs::path> directory,
                                   ml::ComputeUnits computeUnits, ModelLoader loader)
    : logger_("MirovaModelStore"), variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits),
      loader_(loader ? std::move(loader) : ModelLoader([](const fs::path& folder, const ml::ModelConfiguration& c) {
          return ModelPointer(ml::Model::load(folder, c));
      })) {}

MirovaModelStore::ModelPointer MirovaModelStore::loadModel(const fs::path& repoDir, const std::string& fileName) const {
    const fs::path path = repoDir / fileName;
    std::error_code error;
    // The path counts as missing when its status cannot be read. symlink_status does not follow
    // links, so a link is accepted here whatever it points to.
    if (fs::symlink_status(path, error).type() == fs::file_type::not_found || error)
        throw MirovaError::modelFileNotFound(fileName);
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    ModelPointer model;
    try {
        model = loader_(path, configuration);
    } catch (const std::exception& failure) {
        throw MirovaError::corruptedModel(fileName, failure.what());
    }
    if (!model) throw MirovaError::corruptedModel(fileName, "no model");
    return model;
}

void MirovaModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // The lock is dropped during download and load, so encoder() and bucket lookups are not
        // blocked meanwhile. Two first calls made at once can both load, and the later assignment
        // is kept.
        if (encoderModel_) return;
    }
    const fs::path folder = MirovaResourceDownloader::ensureModels(variant_, directory_);
    {
        std::lock_guard lock(mutex_);
        // The folder is recorded before the encoder loads, so it stays set even when the encoder
        // load throws.
        repoDirectory_ = folder;
    }
    ModelPointer encoder = loadModel(folder, std::string(ModelNames::Mirova::encoderFile));
    {
        std::lock_guard lock(mutex_);
        encoderModel_ = std::move(encoder);
    }
    logger_.info("Mirova " + variant_.rawValue() + " encoder loaded from " + folder.string());
}

MirovaModelStore::ModelPointer MirovaModelStore::encoder() const {
    std::lock_guard lock(mutex_);
    if (!encoderModel_) throw MirovaError::notInitialized();
    return encoderModel_;
}

std::pair<MirovaModelStore::ModelPointer, int> MirovaModelStore::synthesizer(int64_t frames) {
    int bucket = 0;
    // The first entry of frameBuckets at or above `frames` wins. When no entry qualifies, `bucket`
    // stays 0 and the request is refused.
    for (int candidate : MirovaConstants::frameBuckets)
        if (candidate >= frames) {
            bucket = candidate;
            break;
        }
    if (bucket == 0) throw MirovaError::durationOverflow(frames, MirovaConstants::maxFrames);
    // Held across the map lookup and the file load. A second request for the same bucket therefore
    // waits, then finds the model in the map. `mutex_` guards only the map and folder accesses, so
    // encoder() is not held up by a long load.
    std::lock_guard loading(bucketLoadMutex_);
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        if (auto it = bucketModels_.find(bucket); it != bucketModels_.end()) return {it->second, bucket};
        if (!repoDirectory_) throw MirovaError::notInitialized();
        folder = *repoDirectory_;
    }
    ModelPointer model = loadModel(folder, ModelNames::Mirova::synthesizerFile(bucket));
    {
        std::lock_guard lock(mutex_);
        bucketModels_[bucket] = model;
    }
    logger_.info("Mirova " + variant_.rawValue() + " synthesizer bucket f" + std::to_string(bucket) + " loaded");
    return {model, bucket};
}

void MirovaModelStore::unload() {
    std::lock_guard lock(mutex_);
    // repoDirectory_ is kept. After unload, synthesizer can still load buckets, but encoder()
    // throws notInitialized until loadIfNeeded runs again.
    encoderModel_.reset();
    bucketModels_.clear();
}

}  // namespace vocalith
