/*
 * Owns the Mirova backend's model store, synthesizer and phonemizer behind one mutex. Every method
 * copies what it needs under the lock and then works on the copy. initialize loads the store and
 * synthesizer first and then the English front end. If the front end fails to load, an empty-table
 * phonemizer takes its place instead of failing the backend. synthesizeText phonemizes text and
 * hands the result to synthesizeIpa, which splits it into chunks, synthesizes each chunk and joins
 * them with pauses chosen by punctuation. cleanup drops all three objects and unloads the store.
 */
#include "Vocalith/TTS/Mirova/MirovaManager.hpp"

#include <unordered_set>

#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/Mirova/MirovaConstants.hpp"
#include "Vocalith/TTS/Mirova/MirovaError.hpp"
#include "Vocalith/TTS/Mirova/MirovaSymbols.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

MirovaManager::MirovaManager(MirovaVariant variant, std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                             float noiseScale, float speed, Seams seams)
    : logger_("MirovaManager"), variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits),
      noiseScale_(noiseScale), speed_(speed), seams_(std::move(seams)) {}

// Uses the default noise scale and speed. Any exception from initialize propagates, so no manager
// is returned when loading fails.
std::unique_ptr<MirovaManager> MirovaManager::downloadAndCreate(MirovaVariant variant, std::optional<fs::path> directory,
                                                                ml::ComputeUnits computeUnits) {
    auto manager = std::make_unique<MirovaManager>(variant, std::move(directory), computeUnits,
                                                   MirovaConstants::defaultNoiseScale, MirovaConstants::defaultSpeed);
    manager->initialize();
    return manager;
}

int MirovaManager::sampleRate() const { return MirovaConstants::sampleRate; }

// Reports only that the synthesizer exists. The phonemizer may be the empty-table fallback.
bool MirovaManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_.has_value();
}

void MirovaManager::initialize() {
    if (isAvailable()) return;
    // Loading happens outside the lock, so callers of isAvailable and synthesize are not blocked
    // meanwhile.
    auto store = std::make_shared<MirovaModelStore>(variant_, directory_, computeUnits_, seams_.modelLoader);
    store->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        store_ = store;
        synthesizer_ = MirovaSynthesizer{store, variant_};
    }
    // A front-end failure is not fatal: the fallback phonemizer has empty word tables and the g2p
    // seam, and IPA synthesis keeps working.
    try {
        loadFrontEnd();
    } catch (const std::exception& error) {
        logger_.warning(std::string("English frontend load failed (") + error.what() +
                        "); text synthesis unavailable, use synthesize(ipa:). Detail: " + error.what());
        std::lock_guard lock(mutex_);
        phonemizer_ = std::make_shared<const StyleTTS2Phonemizer>(StyleTTS2Phonemizer::Table{},
                                                                  StyleTTS2Phonemizer::Table{}, seams_.g2p);
    }
}

void MirovaManager::loadFrontEnd() {
    const fs::path g2pFolder = StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    // The G2P model is read from where its files were fetched, a custom models folder included.
    if (!seams_.g2p) G2PModel::shared().ensureModelsAvailable(g2pFolder);
    // The lexicon cache receives the Mirova symbol set as UTF-8 strings.
    std::unordered_set<std::string> allowed;
    for (char32_t scalar : MirovaSymbols::symbols()) allowed.insert(TtsText::utf8(scalar));
    LexiconAssetCache cache;
    cache.ensureLoaded(lexiconFolder, allowed);
    auto tables = cache.lexicons();
    // The entry count is taken before the tables are moved into the phonemizer.
    const size_t entries = tables.word.size();
    auto phonemizer =
        std::make_shared<const StyleTTS2Phonemizer>(std::move(tables.word), std::move(tables.caseSensitive), seams_.g2p);
    {
        std::lock_guard lock(mutex_);
        phonemizer_ = std::move(phonemizer);
    }
    logger_.info("Mirova " + variant_.rawValue() + " ready \u2014 lexicon " + std::to_string(entries) + " entries, compute " +
                 std::string(ml::computeUnitsName(computeUnits_)));
}

// Trims spaces and tabs, then sizes the pause by the chunk's last character, with '?' longest and
// ',' shortest of the listed marks. A blank chunk gets the default. For example, "Hi, " ends in
// ',' and gives 2160.
int MirovaManager::pauseSamples(std::string_view chunk) {
    size_t end = chunk.size();
    while (end > 0 && (chunk[end - 1] == ' ' || chunk[end - 1] == '\t')) --end;
    size_t start = 0;
    while (start < end && (chunk[start] == ' ' || chunk[start] == '\t')) ++start;
    if (start == end) return 1920;
    switch (chunk[end - 1]) {
        case '?': return 6720;
        case '!': return 5760;
        case '.': return 5280;
        case ';': return 3840;
        case ':': return 3120;
        case ',': return 2160;
        default: return 1920;
    }
}

std::vector<float> MirovaManager::synthesizeText(std::string_view text, uint64_t noiseSeed) {
    // The shared_ptr copy keeps the phonemizer alive for this call even if cleanup runs at the
    // same time.
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    {
        std::lock_guard lock(mutex_);
        phonemizer = phonemizer_;
    }
    if (!phonemizer) throw MirovaError::notInitialized();
    std::string phonemes;
    try {
        phonemes = phonemizer->phonemize(text);
    } catch (const std::exception& error) {
        throw MirovaError::phonemizationFailed(error.what());
    }
    return synthesizeIpa(phonemes, noiseSeed);
}

std::vector<float> MirovaManager::synthesizeIpa(std::string_view ipa, uint64_t noiseSeed) {
    std::optional<MirovaSynthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw MirovaError::notInitialized();
    const auto chunks = PhonemeChunker::chunk(ipa, MirovaConstants::maxPhonemeChunkChars,
                                              PhonemeChunker::defaultBoundaryPunctuation(), false);
    if (chunks.empty()) throw MirovaError::inputProcessingFailed("no speakable phonemes in input");
    std::vector<float> samples;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Chunks that intersperse to fewer than 2 ids are skipped, and no pause is added for them.
        const auto ids = MirovaSymbols::intersperse(MirovaSymbols::sequence(chunks[i]));
        if (ids.size() < 2) continue;
        // Each chunk after index 0 gets a pause sized by the text of chunk i - 1.
        if (i > 0) samples.insert(samples.end(), static_cast<size_t>(pauseSamples(chunks[i - 1])), 0.0f);
        // The seed is offset by the chunk index, so chunks draw different noise while the whole
        // call stays reproducible. The unsigned addition wraps on overflow.
        const auto chunk = synthesizer->synthesize(ids, noiseScale_, speed_, noiseSeed + static_cast<uint64_t>(i));
        samples.insert(samples.end(), chunk.begin(), chunk.end());
    }
    // This is reached when every chunk was too short to synthesize.
    if (samples.empty()) throw MirovaError::inputProcessingFailed("synthesis produced no audio");
    return samples;
}

void MirovaManager::cleanup() {
    std::shared_ptr<MirovaModelStore> store;
    {
        std::lock_guard lock(mutex_);
        // The store is taken out under the lock and unloaded after the lock is released.
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
        phonemizer_.reset();
    }
    // Unloading runs without the mutex, so other calls only wait for the pointers to be cleared.
    if (store) store->unload();
}

}  // namespace vocalith
