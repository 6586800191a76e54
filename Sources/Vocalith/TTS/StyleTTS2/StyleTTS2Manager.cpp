/*
 * Holds the StyleTTS2 pipeline parts and hands them to synthesis calls. initialize loads the model
 * store, fetches the G2P and lexicon assets, and builds the phonemizer, mel extractor and
 * synthesizer. It then publishes them under mutex_, but only if no cleanup() has run since the
 * store was kept, which the cleanups_ counter tracks. Each synthesis call copies the shared
 * pointers it needs under the lock and runs the models after releasing it. Reference recordings
 * are resampled to the model rate and turned into a mel under melMutex_, since one extractor
 * serves every call.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include <unordered_set>

#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using C = StyleTTS2Constants;

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                                   Seams seams)
    : logger_("StyleTTS2Manager"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      seams_(std::move(seams)) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

// Builds the manager with default seams and initializes it at once; any failure in initialize
// propagates and the unique_ptr destroys the manager.
std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      ml::ComputeUnits computeUnits) {
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    manager->initialize();
    return manager;
}

// Readiness is judged by synthesizer_ alone, which initialize publishes together with the other
// two parts under one lock.
bool StyleTTS2Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void StyleTTS2Manager::initialize() {
    // After a successful setup this does nothing; after cleanup() it builds everything again.
    if (isAvailable()) return;
    logger_.info(
        "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P model for OOV. "
        "Pass IPA "
        "directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    // The store is built and loaded before any lock is taken, because loading fetches and reads
    // model files; a failure throws out of initialize with nothing published.
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_, seams_.modelLoader);
    store->loadIfNeeded();
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        store_ = store;
        // generation records how many cleanups had run when store_ was set, and is compared again
        // just before publishing.
        generation = cleanups_;
    }
    // Asset fetching runs with no lock held, and any exception it throws leaves the earlier parts
    // unpublished.
    const fs::path g2pFolder = StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    // The G2P model is read from where its files were fetched, a custom models folder included.
    if (!seams_.g2p) G2PModel::shared().ensureModelsAvailable(g2pFolder);

    // The cleaner's symbol table is handed to the lexicon load as the set of allowed symbols.
    std::unordered_set<std::string> allowed;
    for (const auto& symbol : StyleTTS2TextCleaner::symbols()) allowed.insert(symbol);
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    try {
        LexiconAssetCache cache;
        cache.ensureLoaded(lexiconFolder, allowed);
        auto tables = cache.lexicons();
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(tables.word.size()) +
                     " lower entries, " + std::to_string(tables.caseSensitive.size()) +
                     " case-sensitive entries");
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(std::move(tables.word),
                                                                 std::move(tables.caseSensitive), seams_.g2p);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Lexicon cache load failed (") + error.what() +
                        "); falling back to G2P-only path");
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(StyleTTS2Phonemizer::Table{},
                                                                 StyleTTS2Phonemizer::Table{}, seams_.g2p);
    }
    auto extractor = std::make_shared<StyleTTS2MelExtractor>(C::melNFFT, C::melWinLength, C::melHopLength,
                                                             C::melNMels, C::melFilterSampleRate,
                                                             C::melLogMean, C::melLogStd, C::melLogEpsilon);
    // The synthesizer is built on the same store, so it reaches the models loaded above.
    auto synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store);
    {
        std::lock_guard lock(mutex_);
        // A cleanup() since the store was kept has unloaded it: parts published over it would report ready,
        // fail every call, and keep a further initialize() from repairing them.
        if (cleanups_ != generation) throw StyleTTS2Error::notInitialized();
        phonemizer_ = std::move(phonemizer);
        melExtractor_ = std::move(extractor);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("StyleTTS2 ready (compute units: " + std::string(ml::computeUnitsName(computeUnits_)) + ")");
}

// encode(..., true) adds the leading pad, so fewer than 2 ids means nothing but the pad.
std::vector<int32_t> StyleTTS2Manager::speakableIds(std::string_view phonemes) {
    std::vector<int32_t> ids = StyleTTS2TextCleaner::encode(phonemes, true);
    // Blank text, or symbols the table lacks, would reach the chain as the pad alone and come out as noise.
    if (ids.size() < 2) throw StyleTTS2Error::phonemizationFailed("no speakable phonemes in input");
    return ids;
}

// Copies all three pointers in one locked read, so a call works with one consistent set even if
// cleanup() runs right after; throws notInitialized if any is missing.
StyleTTS2Manager::Ready StyleTTS2Manager::parts() const {
    std::lock_guard lock(mutex_);
    if (!phonemizer_ || !melExtractor_ || !synthesizer_) throw StyleTTS2Error::notInitialized();
    return {phonemizer_, melExtractor_, synthesizer_};
}

// Resamples to C::sampleRate; any std::exception from reading or converting becomes
// unsupportedReferenceAudio with the original message.
std::vector<float> StyleTTS2Manager::loadReferenceAudio(const fs::path& url) const {
    try {
        return AudioConverter(static_cast<double>(C::sampleRate), false).resampleAudioFile(url);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
    }
}

// The file is read and resampled before melMutex_ is taken, so only the extractor's own buffer use
// is serialised.
std::pair<std::vector<float>, int> StyleTTS2Manager::melOf(StyleTTS2MelExtractor& extractor,
                                                           const fs::path& url) const {
    const std::vector<float> audio = loadReferenceAudio(url);
    std::lock_guard lock(melMutex_);
    return extractor.compute(audio);
}

std::vector<float> StyleTTS2Manager::synthesizeText(std::string_view text, const fs::path& referenceAudioURL,
                                                    float alpha, float beta, uint64_t noiseSeed) {
    const Ready ready = parts();
    const std::string phonemes = ready.phonemizer->phonemize(text);
    // Checking the whole phoneme string first makes input with nothing speakable fail before the
    // reference audio is read; these ids are used directly only when no cut is needed.
    const std::vector<int32_t> ids = speakableIds(phonemes);
    const auto chunks = PhonemeChunker::chunk(phonemes, C::maxPhonemeChunkChars,
                                              PhonemeChunker::defaultBoundaryPunctuation(), false);
    const auto [mel, frames] = melOf(*ready.melExtractor, referenceAudioURL);
    // Checked once, before any chunk is synthesized.
    if (frames <= 0)
        throw StyleTTS2Error::unsupportedReferenceAudio(
            "reference audio at " + referenceAudioURL.filename().string() + " yielded 0 mel frames");
    // With one chunk or none, the whole id list from speakableIds goes to a single synthesis call.
    if (chunks.size() < 2) return ready.synthesizer->synthesize(ids, mel, frames, alpha, beta, noiseSeed);
    std::vector<float> output;
    bool spoken = false;
    for (const std::string& chunk : chunks) {
        const auto chunkIds = StyleTTS2TextCleaner::encode(chunk, true);
        // A chunk of symbols the table lacks would be the pad alone, spoken as noise.
        if (chunkIds.size() < 2) continue;
        // The synthesizer is read again for each chunk instead of taken from ready, so a cleanup()
        // between chunks makes the next chunk throw notInitialized.
        std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
        {
            std::lock_guard lock(mutex_);
            synthesizer = synthesizer_;
        }
        if (!synthesizer) throw StyleTTS2Error::notInitialized();
        // Every chunk uses the same mel, weights and seed, and its samples are appended directly
        // after the previous chunk's.
        const auto samples = synthesizer->synthesize(chunkIds, mel, frames, alpha, beta, noiseSeed);
        output.insert(output.end(), samples.begin(), samples.end());
        spoken = true;
    }
    // The cuts can drop the only symbols (spaces) between runs of unknown ones.
    if (!spoken) throw StyleTTS2Error::phonemizationFailed("no speakable phonemes in input");
    return output;
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(std::string_view ipa, const fs::path& referenceAudioURL,
                                                   float alpha, float beta, uint64_t noiseSeed) {
    // The IPA string is encoded with the pad and checked for speakable symbols, then sent as one
    // piece, without the chunking synthesizeText applies.
    return synthesizeTokenIds(speakableIds(ipa), referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeTokenIds(const std::vector<int32_t>& tokenIds,
                                                        const fs::path& referenceAudioURL, float alpha,
                                                        float beta, uint64_t noiseSeed) {
    // The ids are passed on as given, with no speakable-symbol check.
    const Ready ready = parts();
    const auto [mel, frames] = melOf(*ready.melExtractor, referenceAudioURL);
    if (frames <= 0)
        throw StyleTTS2Error::unsupportedReferenceAudio(
            "reference audio at " + referenceAudioURL.filename().string() + " yielded 0 mel frames");
    return ready.synthesizer->synthesize(tokenIds, mel, frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(const std::vector<int32_t>& tokenIds,
                                                const std::vector<float>& referenceMel,
                                                int referenceMelFrames, float alpha, float beta,
                                                uint64_t noiseSeed) {
    // Needs only the synthesizer, so a mel computed earlier by referenceMel can be reused without
    // reading audio again.
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw StyleTTS2Error::notInitialized();
    return synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

std::pair<std::vector<float>, int> StyleTTS2Manager::referenceMel(const fs::path& url) {
    std::shared_ptr<StyleTTS2MelExtractor> extractor;
    {
        std::lock_guard lock(mutex_);
        extractor = melExtractor_;
    }
    // Throws notInitialized before cleanup-free setup has finished, or after cleanup().
    if (!extractor) throw StyleTTS2Error::notInitialized();
    return melOf(*extractor, url);
}

// Detaches every part under the lock and bumps cleanups_, so an initialize() already running
// refuses to publish.
void StyleTTS2Manager::cleanup() {
    std::shared_ptr<StyleTTS2ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = std::move(store_);
        store_.reset();
        ++cleanups_;
        phonemizer_.reset();
        melExtractor_.reset();
        synthesizer_.reset();
    }
    // The store is unloaded after the lock is released; afterwards its default slots throw
    // notInitialized on lookup, including for calls that still hold the old synthesizer.
    if (store) store->unload();
}

}  // namespace vocalith
