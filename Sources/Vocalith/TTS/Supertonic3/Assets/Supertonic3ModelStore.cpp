/*
 * Fetches the Supertonic3 model files through Supertonic3ResourceDownloader, loads them and hands
 * them out as shared pointers. loadMutex_ serialises the slow downloads and loads, while mutex_
 * guards the fields and is held only briefly, so getters never wait behind a load. When both are
 * held, loadMutex_ is always taken first. loadIfNeeded must run first: it records the repository
 * folder, reads tts.json if present, and loads the fixed models. For the aneBucketed variant,
 * vectorEstimator loads one model per bucket on demand from the recorded folder and caches it
 * until unload.
 */
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::Supertonic3;

namespace {

// Reads the whole file; an open or read failure throws runtime_error, which loadIfNeeded catches
// and logs like a decode failure.
Supertonic3Config readConfig(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) throw std::runtime_error("cannot read " + file.string());
    return Supertonic3Config::decode(text.str());
}

}  // namespace

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator,
                                             TtsModelFolder::Loader loader)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      veOption_(vectorEstimator),
      loader_(std::move(loader)) {}

// Caller holds mutex_. The aneBucketed variant loads no estimator up front, so it needs none here.
bool Supertonic3ModelStore::isLoadedLocked() const {
    // Every model the variant loads up front: a load that failed after the first model is not a load.
    return textEncoderModel_ && durationPredictorModel_ && vocoderModel_ &&
           (veOption_.kind() == Supertonic3VectorEstimator::Kind::aneBucketed || vectorEstimatorModel_);
}

bool Supertonic3ModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoadedLocked();
}

// cpuOnly is always kept. Otherwise fp16Dynamic uses the requested units, dynamic is limited to
// CPU and GPU, and aneBucketed to CPU and Neural Engine.
ml::ComputeUnits Supertonic3ModelStore::vectorEstimatorUnits() const {
    switch (veOption_.kind()) {
        case Supertonic3VectorEstimator::Kind::fp16Dynamic:
            return computeUnits_;
        case Supertonic3VectorEstimator::Kind::dynamic:
            return computeUnits_ == ml::ComputeUnits::cpuOnly ? ml::ComputeUnits::cpuOnly
                                                              : ml::ComputeUnits::cpuAndGPU;
        case Supertonic3VectorEstimator::Kind::aneBucketed:
            return computeUnits_ == ml::ComputeUnits::cpuOnly ? ml::ComputeUnits::cpuOnly
                                                              : ml::ComputeUnits::cpuAndNeuralEngine;
    }
    // Reached only for a kind outside the listed enumerators.
    return computeUnits_;
}

void Supertonic3ModelStore::loadIfNeeded() {
    std::lock_guard load(loadMutex_);
    // Under loadMutex_, a caller that waited behind a finished load returns here instead of
    // loading again.
    if (isLoaded()) return;
    // May download; only loadMutex_ is held, so readers of loaded models are not blocked
    // meanwhile.
    const fs::path repoDir =
        Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());
    {
        std::lock_guard lock(mutex_);
        // Recorded before any model loads, so repoDir() and bucket loads work even if a later
        // model fails.
        repoDirectory_ = repoDir;
    }
    const fs::path configFile = repoDir / names::configFile;
    std::error_code error;
    // A missing or undecodable file leaves config_ at its previous value, which is the defaults on
    // a first load.
    if (fs::exists(configFile, error)) {
        try {
            const Supertonic3Config decoded = readConfig(configFile);
            std::lock_guard lock(mutex_);
            config_ = decoded;
        } catch (const std::exception& failure) {
            logger_.warning(std::string("Failed to decode tts.json (") + failure.what() +
                            "); using compile-time defaults");
        }
    }
    logger_.info("Loading Supertonic-3 models from " + repoDir.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    // Each model loads without mutex_ and is stored under it. A throw leaves earlier fields set
    // but isLoaded false, so the next call loads everything again.
    auto keep = [&](ModelPointer& field, const std::string& fileName, ml::ComputeUnits units) {
        ModelPointer model = loadModel(repoDir, fileName, units);
        std::lock_guard lock(mutex_);
        field = std::move(model);
    };
    keep(textEncoderModel_, std::string(names::textEncoderFile), computeUnits_);
    keep(durationPredictorModel_, std::string(names::durationPredictorFile), computeUnits_);
    keep(vocoderModel_, std::string(names::vocoderFile), computeUnits_);
    // aneBucketed loads nothing here; its models come from vectorEstimator.
    if (veOption_.kind() == Supertonic3VectorEstimator::Kind::dynamic)
        keep(vectorEstimatorModel_, names::vectorEstimatorFile(veOption_.quantization()->rawValue()),
             vectorEstimatorUnits());
    else if (veOption_.kind() == Supertonic3VectorEstimator::Kind::fp16Dynamic)
        keep(vectorEstimatorModel_, names::vectorEstimatorFile(), vectorEstimatorUnits());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
    logger_.info(std::string("Supertonic-3 models loaded in ") + elapsed + "s");
}

Supertonic3ModelStore::ModelPointer Supertonic3ModelStore::loadModel(const fs::path& repoDir,
                                                                     const std::string& fileName,
                                                                     ml::ComputeUnits units) const {
    // The two lambdas build the errors TtsModelFolder raises for a missing file and for a file
    // that fails to load.
    ModelPointer model = TtsModelFolder::loadModel(
        repoDir, fileName, MLModelConfigurationUtils::defaultConfiguration(units), loader_,
        [](const std::string& name) { return Supertonic3Error::modelFileNotFound(name); },
        [](const std::string& name, const std::string& reason) {
            return Supertonic3Error::corruptedModel(name, reason);
        });
    logger_.info("Loaded " + fileName);
    return model;
}

namespace {

// Turns an absent model (before loadIfNeeded, or after unload) into notInitialized.
Supertonic3ModelStore::ModelPointer present(const Supertonic3ModelStore::ModelPointer& model) {
    if (!model) throw Supertonic3Error::notInitialized();
    return model;
}

}  // namespace

Supertonic3ModelStore::ModelPointer Supertonic3ModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    return present(textEncoderModel_);
}

Supertonic3ModelStore::ModelPointer Supertonic3ModelStore::durationPredictor() const {
    std::lock_guard lock(mutex_);
    return present(durationPredictorModel_);
}

Supertonic3ModelStore::ModelPointer Supertonic3ModelStore::vocoder() const {
    std::lock_guard lock(mutex_);
    return present(vocoderModel_);
}

Supertonic3ModelStore::VectorEstimatorChoice Supertonic3ModelStore::vectorEstimator(int64_t latentLength) {
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) {
        std::lock_guard lock(mutex_);
        return {present(vectorEstimatorModel_), latentLength};
    }
    std::optional<int64_t> bucket;
    // Takes the first bucket, in aneBuckets order, that is at least latentLength: with buckets 100
    // and 200, a length of 150 takes 200.
    for (int candidate : names::aneBuckets) {
        if (candidate >= latentLength) {
            bucket = candidate;
            break;
        }
    }
    if (!bucket)
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator",
            "latent length " + std::to_string(latentLength) + " exceeds largest shape bucket " +
                std::to_string(names::aneBuckets.back()) + "; use a dynamic VectorEstimator");
    auto cached = [&]() -> std::optional<VectorEstimatorChoice> {
        std::lock_guard lock(mutex_);
        if (const auto found = bucketModels_.find(*bucket); found != bucketModels_.end())
            return VectorEstimatorChoice{found->second, *bucket};
        return std::nullopt;
    };
    // The first check skips loadMutex_ so cached buckets do not wait behind loads; the second,
    // under loadMutex_, finds a bucket another thread loaded while this one waited.
    if (auto choice = cached()) return *choice;
    std::lock_guard load(loadMutex_);
    if (auto choice = cached()) return *choice;
    std::optional<fs::path> repoDir;
    {
        std::lock_guard lock(mutex_);
        repoDir = repoDirectory_;
    }
    // repoDirectory_ is set only by loadIfNeeded, so a bucket request before the first load fails
    // here.
    if (!repoDir) throw Supertonic3Error::notInitialized();
    ModelPointer model =
        loadModel(*repoDir, names::vectorEstimatorFile(veOption_.quantization()->rawValue(), *bucket),
                  vectorEstimatorUnits());
    // Taken while loadMutex_ is still held, the same order loadIfNeeded uses.
    std::lock_guard lock(mutex_);
    bucketModels_[*bucket] = model;
    return {model, *bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

// Throws notInitialized before the first loadIfNeeded, through repoDir().
fs::path Supertonic3ModelStore::unicodeIndexerURL() const {
    return repoDir() / names::unicodeIndexerFile;
}

// repoDirectory_ and config_ survive, so repoDir() keeps working and bucket estimators can load
// again without loadIfNeeded; the fixed models need loadIfNeeded again.
void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vocoderModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
}

// Returned by value so callers hold a consistent copy after the lock is released.
Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

}  // namespace vocalith
