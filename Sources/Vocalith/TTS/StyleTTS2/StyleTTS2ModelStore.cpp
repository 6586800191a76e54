/*
 * Loads the StyleTTS2 model files and hands them out. The fixed slots listed in slotTable are
 * filled by loadIfNeeded from the folder the downloader provides, each with its own compute units,
 * and read back through model(). BERT and diffusion sampler models for token counts above the
 * default size are loaded lazily per bucket by bucketModel and cached in two maps. mutex_ guards
 * the slots, the maps and the folder, but it is released while files are fetched and models built,
 * and the result is stored afterwards. unload empties the slots and the maps.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"

#include <chrono>
#include <cstdio>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::StyleTTS2;

namespace {

using Slot = StyleTTS2ModelStore::Slot;

struct SlotInfo {
    std::string file;
    ml::ComputeUnits units;
};

// Indexed by the Slot value, so entries must follow Slot order; each gives the file and the
// compute units used unless the store is set to cpuOnly.
const std::array<SlotInfo, StyleTTS2ModelStore::slotCount>& slotTable() {
    static const std::array<SlotInfo, StyleTTS2ModelStore::slotCount> table{{
        {std::string(names::textEncoderFile), ml::ComputeUnits::cpuOnly},
        {std::string(names::bertFile), ml::ComputeUnits::all},
        {std::string(names::refEncoderFile), ml::ComputeUnits::cpuAndGPU},
        {std::string(names::fusedDiffusionSamplerFile), ml::ComputeUnits::all},
        {std::string(names::durationPredictorFile), ml::ComputeUnits::cpuOnly},
        {std::string(names::fusedF0nHarSourceFile), ml::ComputeUnits::cpuOnly},
        {std::string(names::decoderPreFile), ml::ComputeUnits::cpuAndNeuralEngine},
        {std::string(names::decoderUpsampleFile), ml::ComputeUnits::cpuOnly},
    }};
    return table;
}

// Any bucket other than 64 or 128 maps to the 256-token files.
std::string bucketFile(int bucket, bool isBert) {
    switch (bucket) {
        case 64:
            return std::string(isBert ? names::bertT64File : names::fusedDiffusionSamplerT64File);
        case 128:
            return std::string(isBert ? names::bertT128File : names::fusedDiffusionSamplerT128File);
        default:
            return std::string(isBert ? names::bertT256File : names::fusedDiffusionSamplerT256File);
    }
}

// symlink_status makes a symlink count as present whatever it points to; an error while reading
// the entry counts as absent.
bool entryExists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                                         ModelLoader loader)
    : logger_("StyleTTS2ModelStore"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      loader_(loader ? std::move(loader)
                     : ModelLoader([](const fs::path& folder, const ml::ModelConfiguration& c) {
                           // A null loader is replaced by one that calls ml::Model::load.
                           return ModelPointer(ml::Model::load(folder, c));
                       })) {}

const std::string& StyleTTS2ModelStore::fileName(Slot slot) {
    return slotTable()[static_cast<size_t>(slot)].file;
}

// cpuOnly forces every slot onto the CPU; any other setting takes the table's choice, so a request
// for cpuAndGPU still runs decoderPre on cpuAndNeuralEngine.
ml::ComputeUnits StyleTTS2ModelStore::unitsFor(Slot slot) const {
    return computeUnits_ == ml::ComputeUnits::cpuOnly ? ml::ComputeUnits::cpuOnly
                                                      : slotTable()[static_cast<size_t>(slot)].units;
}

ml::ComputeUnits StyleTTS2ModelStore::bucketUnits() const {
    return computeUnits_ == ml::ComputeUnits::cpuOnly ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::all;
}

// True only when every slot holds a model.
bool StyleTTS2ModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    for (const auto& model : models_)
        if (!model) return false;
    return true;
}

// A missing file throws modelFileNotFound; a loader exception or a null result throws
// corruptedModel carrying the file name.
StyleTTS2ModelStore::ModelPointer StyleTTS2ModelStore::loadModel(const fs::path& folder,
                                                                 const std::string& name,
                                                                 ml::ComputeUnits units) const {
    const fs::path path = folder / name;
    if (!entryExists(path)) throw StyleTTS2Error::modelFileNotFound(name);
    ml::ModelConfiguration configuration;
    configuration.computeUnits = units;
    ModelPointer model;
    try {
        model = loader_(path, configuration);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::corruptedModel(name, error.what());
    }
    if (!model) throw StyleTTS2Error::corruptedModel(name, "no model");
    logger_.info("Loaded " + name);
    return model;
}

void StyleTTS2ModelStore::loadIfNeeded() {
    // Every slot is tested, not only the first: a load that failed part way must not pass for a loaded store.
    if (isLoaded()) return;
    // The download or lookup runs before any lock is taken.
    const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    {
        std::lock_guard lock(mutex_);
        repoDirectory_ = folder;
    }
    logger_.info("Loading StyleTTS2 models from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    // Slots filled earlier are skipped, so a retry loads only what is missing; a failure throws
    // out and keeps the slots loaded so far.
    for (size_t i = 0; i < slotCount; ++i) {
        {
            std::lock_guard lock(mutex_);
            if (models_[i]) continue;
        }
        const Slot slot = static_cast<Slot>(i);
        ModelPointer model = loadModel(folder, fileName(slot), unitsFor(slot));
        std::lock_guard lock(mutex_);
        models_[i] = std::move(model);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    logger_.info(std::string("StyleTTS2 default models loaded in ") + text + "s");
}

// Throws notInitialized for an empty slot, including after unload().
StyleTTS2ModelStore::ModelPointer StyleTTS2ModelStore::model(Slot slot) const {
    std::lock_guard lock(mutex_);
    const ModelPointer& model = models_[static_cast<size_t>(slot)];
    if (!model) throw StyleTTS2Error::notInitialized();
    return model;
}

// Returns the first listed size at least n; with buckets 64, 128 and 256, n = 100 gives 128, and n
// above every bucket throws noBucketAvailable.
int StyleTTS2ModelStore::resolveBucket(int64_t n) {
    for (int bucket : StyleTTS2Constants::bucketTokenSizes)
        if (bucket >= n) return bucket;
    throw StyleTTS2Error::noBucketAvailable(n);
}

StyleTTS2ModelStore::ModelPointer StyleTTS2ModelStore::bertModel(int64_t tokenCount) {
    return bucketModel(tokenCount, true);
}

StyleTTS2ModelStore::ModelPointer StyleTTS2ModelStore::samplerModel(int64_t tokenCount) {
    return bucketModel(tokenCount, false);
}

StyleTTS2ModelStore::ModelPointer StyleTTS2ModelStore::bucketModel(int64_t tokenCount, bool isBert) {
    // Counts up to defaultBertTokens use the fixed slot; only larger counts pick a bucket.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens)
        return model(isBert ? Slot::bert : Slot::fusedDiffusionSampler);
    const int bucket = resolveBucket(tokenCount);
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        auto& map = isBert ? bucketBertModels_ : bucketSamplerModels_;
        if (auto it = map.find(bucket); it != map.end()) return it->second;
        // repoDirectory_ is set only by loadIfNeeded, so bucket models cannot load before it.
        if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
        folder = *repoDirectory_;
    }
    // Fetching and loading run outside the lock; the cached entry is written afterwards,
    // overwriting any entry another thread stored meanwhile.
    StyleTTS2ResourceDownloader::ensureBucket(bucket, folder);
    ModelPointer model = loadModel(folder, bucketFile(bucket, isBert), bucketUnits());
    std::lock_guard lock(mutex_);
    auto& map = isBert ? bucketBertModels_ : bucketSamplerModels_;
    map[bucket] = model;
    return model;
}

fs::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

// repoDirectory_ is kept, so a later bucketModel call can load bucket models again, while the
// default slots throw notInitialized until loadIfNeeded runs.
void StyleTTS2ModelStore::unload() {
    std::lock_guard lock(mutex_);
    for (auto& model : models_) model.reset();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

}  // namespace vocalith
