/*
 * Turns English text into Tamsel audio. synthesize splits the text into sentences, phonemizes each
 * one through an English lexicon with a G2P fallback, and cuts the phonemes into chunks of at most
 * 510 symbols. synthesizeChunks wraps each chunk's vocabulary ids in boundary id 0 and runs
 * TamselSynthesizer with seed noiseSeed + k, concatenating the samples. initialize must succeed
 * first: it loads the model store and readies the front end, and requireFrontend refuses text work
 * until then. synthesizePhonemes skips the front end and needs only the loaded store.
 */
#include "Vocalith/TTS/Tamsel/TamselManager.hpp"

#include <unordered_set>

#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"
#include "Vocalith/TTS/Tamsel/Pipeline/TamselSynthesizer.hpp"
#include "Vocalith/TTS/Tamsel/TamselError.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// Covers line feed through carriage return, NEL, line separator and paragraph separator; each one
// ends a sentence on its own.
bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

std::vector<std::string> chunked(std::string_view phonemes) {
    // 510 symbols per chunk leaves room for the two boundary ids that synthesizeChunks adds.
    return PhonemeChunker::chunk(phonemes, TamselConstants::maxPhonemeLength,
                                 PhonemeChunker::defaultBoundaryPunctuation(), true);
}

}  // namespace

TamselManager::TamselManager(TamselVariant variant, std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                             Seams seams)
    : seams_(std::move(seams)),
      store_(std::make_shared<TamselModelStore>(variant, std::move(directory), computeUnits, seams_.modelLoader)) {}

void TamselManager::initialize() {
    // The models load first, so a compute-unit or download failure throws before any front-end
    // asset is fetched.
    store_->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        if (englishFrontendReady_) return;
    }
    KokoroAneResourceDownloader::ensureG2PAssets(std::nullopt);
    if (!seams_.g2p) G2PModel::shared().ensureModelsAvailable();
    // Fetched now so that the first sentence does not wait for it; without it the G2P model speaks alone.
    KokoroAneResourceDownloader::ensureEnglishLexicon(std::nullopt);
    // Set only after every step has succeeded; a throw above leaves it false, and the next call
    // repeats the front-end setup.
    std::lock_guard lock(mutex_);
    englishFrontendReady_ = true;
}

bool TamselManager::isAvailable() const { return store_->hasModels(); }

void TamselManager::cleanup() {
    // englishFrontendReady_ stays true, so after cleanup a request fails at store_->models() with
    // notInitialized until initialize reloads the store.
    store_->unload();
    std::lock_guard lock(mutex_);
    englishPhonemizer_.reset();
}

std::vector<std::string> TamselManager::sentences(std::string_view text) {
    std::vector<std::string> result;
    std::string current;
    char32_t previous = 0;  // 0: none in this sentence
    bool skipping = false;
    auto finish = [&] {
        std::string trimmed = TtsText::trimmedBlanks(current);
        if (!trimmed.empty()) result.push_back(std::move(trimmed));
        current.clear();
        previous = 0;
        // Set so that white space right after a break is dropped rather than starting the next
        // sentence.
        skipping = true;
    };
    // Example: "Hi. There!\nOk" gives "Hi.", "There!" and "Ok", because the space after '.' and
    // the line break each call finish. "3.5" stays whole, since its '.' is followed by a digit and
    // not by white space.
    for (std::string_view character : TtsText::characters(text)) {
        const char32_t first = TtsText::firstScalar(character);
        const bool whiteSpace = TtsText::isWhiteSpace(first);
        if (skipping && whiteSpace) continue;
        skipping = false;
        if (isLineBreak(first)) {
            finish();
        } else if (whiteSpace && (previous == U'.' || previous == U'!' || previous == U'?' || previous == U'\u2026')) {
            finish();
        } else {
            current += character;
            // Only a character that is one scalar can be a terminator.
            previous = character.size() == TtsText::utf8(first).size() ? first : char32_t{0xFFFF};
        }
    }
    std::string trimmed = TtsText::trimmedBlanks(current);
    if (!trimmed.empty()) result.push_back(std::move(trimmed));
    return result;
}

void TamselManager::requireFrontend() const {
    std::lock_guard lock(mutex_);
    if (!englishFrontendReady_) throw TamselError::notInitialized();
}

std::string TamselManager::phonemizeText(std::string_view text) {
    const KokoroAneEnglishPhonemizer phonemizer = ensureEnglishPhonemizer();
    const std::string normalized = EnglishTextNormalizer::normalizeForFrontend(text);
    // A g2p seam, when given, replaces the shared G2P model as the fallback for words the lexicon
    // lacks.
    const KokoroAneEnglishPhonemizer::Fallback fallback =
        seams_.g2p ? seams_.g2p : [](const std::string& word) { return G2PModel::shared().phonemize(word); };
    // A sentence the front end can say nothing of fails the whole request with the phonemizer's own error,
    // rather than being dropped without a word.
    std::string phonemes = phonemizer.phonemize(normalized, fallback);
    // Symbols the English lexicon writes that the model's vocabulary spells otherwise.
    return TtsText::replacingAll(TtsText::replacingAll(std::move(phonemes), "\u027E", "T"), "\u0294", "t");
}

std::vector<float> TamselManager::synthesize(std::string_view text, float speed, uint64_t noiseSeed,
                                             std::stop_token stop) {
    std::vector<std::string> chunks;
    // Every sentence is phonemized before any audio is made, so a front-end error fails the
    // request early. Text with no sentences never calls requireFrontend; it reaches
    // synthesizeChunks with no chunks and throws either notInitialized from the store or
    // inputProcessingFailed.
    for (const std::string& sentence : sentences(text)) {
        requireFrontend();
        for (std::string& chunk : chunked(phonemizeText(sentence))) chunks.push_back(std::move(chunk));
    }
    return synthesizeChunks(chunks, speed, noiseSeed, stop);
}

std::vector<float> TamselManager::synthesizePhonemes(std::string_view phonemes, float speed, uint64_t noiseSeed,
                                                     std::stop_token stop) {
    // Phonemes go straight to the chunker, and no front end is checked.
    return synthesizeChunks(chunked(phonemes), speed, noiseSeed, stop);
}

std::string TamselManager::phonemes(std::string_view text) {
    requireFrontend();
    return phonemizeText(text);
}

std::vector<float> TamselManager::synthesizeChunks(const std::vector<std::string>& chunks, float speed,
                                                   uint64_t noiseSeed, const std::stop_token& stop) const {
    // Taken once per request; the shared pointers keep these models usable until the loop ends,
    // even if cleanup runs meanwhile.
    const TamselModelStore::Models models = store_->models();
    const std::shared_ptr<const KokoroAneVocab> vocab = store_->vocabulary();
    std::vector<float> output;
    for (size_t k = 0; k < chunks.size(); ++k) {
        // Cancellation is checked between chunks, never during a model prediction.
        checkCancellation(stop);
        // Boundary id 0 goes at both ends, so an encoding of m ids becomes m + 2.
        std::vector<int32_t> ids{0};
        for (int32_t id : vocab->encode(chunks[k])) ids.push_back(id);
        ids.push_back(0);
        // Nothing of the chunk is in the vocabulary; its position still counts for the seeds after it.
        if (ids.size() < 3) continue;
        const std::vector<float> samples =
            TamselSynthesizer::synthesize(ids, speed, noiseSeed + k, *models.text, *models.acoustic);
        output.insert(output.end(), samples.begin(), samples.end());
    }
    // Output is empty when there were no chunks or every chunk was skipped.
    if (output.empty()) throw TamselError::inputProcessingFailed("no speakable phonemes in input");
    return output;
}

KokoroAneEnglishPhonemizer TamselManager::ensureEnglishPhonemizer() {
    {
        std::lock_guard lock(mutex_);
        // Returns a copy of the cached phonemizer.
        if (englishPhonemizer_) return *englishPhonemizer_;
    }
    std::unordered_set<std::string> allowedPunctuation;
    try {
        const std::shared_ptr<const KokoroAneVocab> vocab = store_->vocabulary();
        std::unordered_set<std::string> allowedTokens;
        for (const auto& [symbol, id] : vocab->map) {
            allowedTokens.insert(symbol);
            const char32_t c = TtsText::firstScalar(symbol);
            // A vocabulary symbol counts as punctuation when its first scalar is not a letter, a
            // digit or white space.
            if (!TtsText::isLetter(c) && !TtsText::isNumeric(c) && !TtsText::isWhiteSpace(c))
                allowedPunctuation.insert(symbol);
        }
        const std::optional<fs::path> kokoroDirectory = KokoroAneResourceDownloader::ensureEnglishLexicon(std::nullopt);
        // With no lexicon directory, a phonemizer without lexicons is returned and not cached, so
        // the next call looks for the lexicon again.
        if (!kokoroDirectory) return KokoroAneEnglishPhonemizer({}, {}, {}, allowedPunctuation);
        englishLexiconCache_.ensureLoaded(*kokoroDirectory, allowedTokens);
        LexiconAssetCache::Lexicons lexicons = englishLexiconCache_.lexicons();
        KokoroAneEnglishPhonemizer phonemizer(std::move(lexicons.word), std::move(lexicons.caseSensitive), {},
                                              allowedPunctuation);
        std::lock_guard lock(mutex_);
        englishPhonemizer_ = phonemizer;
        return phonemizer;
    } catch (const std::exception& error) {
        // Not stored: the next call tries the lexicon again.
        logger_.warning(std::string("English lexicon unavailable (") + error.what() + "); using BART G2P only");
        // Any error in the try block lands here, including notInitialized from vocabulary().
        // allowedPunctuation holds whatever was gathered before the error.
        return KokoroAneEnglishPhonemizer({}, {}, {}, allowedPunctuation);
    }
}

}  // namespace vocalith
