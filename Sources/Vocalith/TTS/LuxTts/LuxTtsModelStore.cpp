/*
 * Holds one LuxTts variant's models behind two kinds of lock. loadLock_ and vocoderLoadLock_
 * serialise loading, and lock_ guards only the brief reads and writes of the members. loadIfNeeded
 * ensures the files, records the repository folder, then loads the encoder, decoder and tokenizer,
 * publishing each one as soon as it is ready. vocoder depends on that recorded folder and lazily
 * loads one model per bucket. Getters hand out shared_ptrs, so a model stays alive for its holders
 * after unload.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsModelStore.hpp"

#include <chrono>
#include <cstdio>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsResourceDownloader.hpp"

namespace vocalith {
namespace fs = std::filesystem;
namespace ml = platform::ml;

// An empty loader is replaced by one that calls Model::load, so loader_ is always callable.
LuxTtsModelStore::LuxTtsModelStore(std::optional<fs::path> directory, std::string variant,
                                   std::optional<ml::ComputeUnits> computeUnitsOverride, ModelLoader loader)
    : directory_(std::move(directory)),
      computeUnitsOverride_(computeUnitsOverride),
      variant_(std::move(variant)),
      loader_(loader ? std::move(loader)
                     : ModelLoader([](const fs::path& bundle, const ml::ModelConfiguration& config) {
                           return ml::Model::load(bundle, config);
                       })) {}

ml::ComputeUnits LuxTtsModelStore::mainComputeUnits() const {
    // An override wins. Otherwise only the ANE variant name selects the Neural Engine, and every
    // other variant string gets CPU and GPU.
    if (computeUnitsOverride_) return *computeUnitsOverride_;
    return variant_ == ModelNames::LuxTts::aneVariant ? ml::ComputeUnits::cpuAndNeuralEngine
                                                      : ml::ComputeUnits::cpuAndGPU;
}

ml::ComputeUnits LuxTtsModelStore::vocoderComputeUnits() const {
    // Vocoders ignore the variant and use CPU and GPU unless overridden.
    return computeUnitsOverride_.value_or(ml::ComputeUnits::cpuAndGPU);
}

void LuxTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler) {
    // This lock is held across the download and all loads, so two callers never fetch or load the
    // same piece twice. The second caller waits and then returns at the check below.
    const std::lock_guard loading(loadLock_);
    {
        // A load that failed part-way left some pieces behind; the missing ones are loaded now.
        const std::lock_guard guard(lock_);
        if (textEncoderModel_ && fmDecoderModel_ && loadedTokenizer_) return;
    }
    // Runs without lock_, so getters and vocoder lookups are not blocked during a download that
    // may take minutes.
    const fs::path repoDir = LuxTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler);
    {
        const std::lock_guard guard(lock_);
        repoDirectory_ = repoDir;
    }
    logger_.info("Loading LuxTTS models (" + variant_ + "/) from " + repoDir.string() + "\u2026");
    const auto started = std::chrono::steady_clock::now();
    ml::ModelConfiguration config;
    config.computeUnits = mainComputeUnits();
    // Each presence check takes lock_ on its own and releases it before loading, because loads run
    // unlocked.
    const auto present = [&](const auto& member) {
        const std::lock_guard guard(lock_);
        return member != nullptr;
    };
    // Each piece is loaded and published separately. If the decoder throws, the encoder stays
    // loaded and the next call loads only the decoder and tokenizer.
    if (!present(textEncoderModel_)) {
        auto model = loadModel(repoDir, ModelNames::LuxTts::textEncoderFile(variant_), config);
        const std::lock_guard guard(lock_);
        textEncoderModel_ = std::move(model);
    }
    if (!present(fmDecoderModel_)) {
        auto model = loadModel(repoDir, ModelNames::LuxTts::fmDecoderFile(variant_), config);
        const std::lock_guard guard(lock_);
        fmDecoderModel_ = std::move(model);
    }
    if (!present(loadedTokenizer_)) {
        auto tokenizer = std::make_shared<const LuxTtsTokenizer>(repoDir / ModelNames::LuxTts::tokensFile);
        const std::lock_guard guard(lock_);
        loadedTokenizer_ = std::move(tokenizer);
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    logger_.info(std::string("LuxTTS models loaded in ") + seconds + "s");
}

std::shared_ptr<ml::Model> LuxTtsModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                       const ml::ModelConfiguration& config) const {
    std::error_code error;
    // A missing file raises modelFileNotFound. A loader exception or a null model is reported as
    // corruptedModel, with the loader's message or "no model".
    if (!fs::exists(repoDir / fileName, error)) throw LuxTtsError::modelFileNotFound(fileName);
    std::shared_ptr<ml::Model> model;
    try {
        model = loader_(repoDir / fileName, config);
    } catch (const std::exception& failure) {
        throw LuxTtsError::corruptedModel(fileName, failure.what());
    }
    if (!model) throw LuxTtsError::corruptedModel(fileName, "no model");
    logger_.info("Loaded " + fileName);
    return model;
}

std::shared_ptr<ml::Model> LuxTtsModelStore::textEncoder() const {
    const std::lock_guard guard(lock_);
    if (!textEncoderModel_) throw LuxTtsError::notInitialized();
    return textEncoderModel_;
}

std::shared_ptr<ml::Model> LuxTtsModelStore::fmDecoder() const {
    const std::lock_guard guard(lock_);
    if (!fmDecoderModel_) throw LuxTtsError::notInitialized();
    return fmDecoderModel_;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsModelStore::tokenizer() const {
    const std::lock_guard guard(lock_);
    if (!loadedTokenizer_) throw LuxTtsError::notInitialized();
    return loadedTokenizer_;
}

std::optional<fs::path> LuxTtsModelStore::repoDirectory() const {
    const std::lock_guard guard(lock_);
    return repoDirectory_;
}

std::shared_ptr<ml::Model> LuxTtsModelStore::vocoder(int bucket) {
    std::optional<fs::path> repoDir;
    {
        const std::lock_guard guard(lock_);
        // The fast path returns a cached vocoder without touching vocoderLoadLock_.
        if (const auto found = vocoderModels_.find(bucket); found != vocoderModels_.end())
            return found->second;
    }
    const std::lock_guard loading(vocoderLoadLock_);
    {
        const std::lock_guard guard(lock_);
        // Checked again after taking the load lock, because a thread that held it may have just
        // stored this bucket.
        if (const auto found = vocoderModels_.find(bucket); found != vocoderModels_.end())
            return found->second;
        repoDir = repoDirectory_;
    }
    // Only loadIfNeeded sets repoDirectory_, so vocoders fail as notInitialized until it has run
    // once. unload does not clear it.
    if (!repoDir) throw LuxTtsError::notInitialized();
    // Only bucket 282 maps to the small vocoder file; every other value loads the large one under
    // its own map key.
    const std::string file(bucket == 282 ? ModelNames::LuxTts::vocoder282File
                                         : ModelNames::LuxTts::vocoder555File);
    ml::ModelConfiguration config;
    config.computeUnits = vocoderComputeUnits();
    auto model = loadModel(*repoDir, file, config);
    const std::lock_guard guard(lock_);
    vocoderModels_[bucket] = model;
    return model;
}

// Holders of earlier shared_ptrs keep their models. A later vocoder call can reload from the
// still-known folder, while the main pieces need loadIfNeeded again.
void LuxTtsModelStore::unload() {
    const std::lock_guard guard(lock_);
    textEncoderModel_.reset();
    fmDecoderModel_.reset();
    loadedTokenizer_.reset();
    vocoderModels_.clear();
}

}  // namespace vocalith
