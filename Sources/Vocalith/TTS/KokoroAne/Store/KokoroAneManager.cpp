/*
 * Turns text into Kokoro audio for one language variant. resolveFrontend picks the variant's
 * normalizer and grapheme-to-phoneme path, and synthesizeDetailed splits the phonemes into chunks
 * that fit. runChain encodes each chunk, takes the voice pack's style row and runs either the v3
 * pipeline or the legacy stage chain through the shared model store. The English phonemizer is
 * built lazily and cached under mutex_ next to the default voice and custom lexicon; setting a
 * lexicon or cleaning up drops it so the next English call rebuilds it. wav wraps the result as
 * WAV bytes.
 */
#include "Vocalith/TTS/KokoroAne/Store/KokoroAneManager.hpp"

#include "Platform/ML/Capabilities.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseCutlet.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneSynthesizer.hpp"
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/NemoTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// The vocabulary's characters that the phonemizer keeps as punctuation.
std::unordered_set<std::string> punctuationOf(const KokoroAneVocab& vocab) {
    std::unordered_set<std::string> punctuation;
    // A vocabulary entry counts as punctuation when its first scalar is neither letter, numeric
    // nor whitespace, so an entry such as "," is kept and "a" is not.
    for (const auto& [character, id] : vocab.map) {
        const char32_t c = TtsText::firstScalar(character);
        if (!TtsText::isLetter(c) && !TtsText::isNumeric(c) && !TtsText::isWhiteSpace(c))
            punctuation.insert(character);
    }
    return punctuation;
}

std::string replacingFlap(std::string phonemes) {
    // Every occurrence of that one scalar becomes the letter T in the final phoneme string.
    return TtsText::replacingAll(std::move(phonemes), "\u027E", "T");
}

}  // namespace

KokoroAneManager::EnglishFrontEnd KokoroAneManager::EnglishFrontEnd::live() {
    EnglishFrontEnd frontEnd;
    // The live front end ties the three hooks to the resource downloader and the shared G2P model;
    // other front ends can be passed to the constructor.
    frontEnd.ensureModels = [] {
        KokoroAneResourceDownloader::ensureG2PAssets();
        G2PModel::shared().ensureModelsAvailable();
    };
    frontEnd.lexiconFolder = [] { return KokoroAneResourceDownloader::ensureEnglishLexicon(); };
    frontEnd.phonemizeWord = [](const std::string& word) { return G2PModel::shared().phonemize(word); };
    return frontEnd;
}

// A supplied store is used as is, and then directory, computeUnits and version go unused; only a
// null store makes a new one from them together with the variant.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> modelStore, KokoroAneVersion version,
                                   EnglishFrontEnd englishFrontEnd)
    : logger_(AppLogger::defaultSubsystem(), "KokoroAneManager"),
      store_(modelStore ? std::move(modelStore)
                        : std::make_shared<KokoroAneModelStore>(std::move(directory), computeUnits, variant,
                                                                version)),
      variant_(variant),
      englishFrontEnd_(std::move(englishFrontEnd)),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : variant.defaultVoice()) {}

void KokoroAneManager::initialize(const std::optional<std::set<std::string>>& preloadVoices) {
    if (platform::ml::capabilities().knownIntermittentSynthesisCrash) {
        logger_.warning(
            "This model runtime has a known fault that can intermittently crash Kokoro synthesis "
            "regardless of compute-unit routing; update the runtime to a release that fixes it.");
    }
    // The store is loaded before any variant-specific setup, which asks the store for lexicons and
    // pipelines.
    store_->loadIfNeeded();
    switch (variant_.value()) {
        case KokoroAneVariant::Value::english:
            prepareEnglishFrontend();
            break;
        case KokoroAneVariant::Value::spanish:
            store_->spanishLexicon();
            break;
        case KokoroAneVariant::Value::french:
            store_->frenchG2PPipeline();
            KokoroAneResourceDownloader::ensureMultilingualG2PAssets();
            break;
        default:
            break;
    }
    // Each named voice pack is requested from the store now instead of at the first synthesis.
    if (preloadVoices)
        for (const std::string& voice : *preloadVoices) store_->voicePack(voice);
}

bool KokoroAneManager::isAvailable() const {
    return store_->isLoaded();
}

void KokoroAneManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string KokoroAneManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

void KokoroAneManager::setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon) {
    std::lock_guard lock(mutex_);
    englishCustomLexicon_ = std::move(lexicon);
    // Dropping the cached phonemizer makes the next English call rebuild it with the new lexicon.
    englishPhonemizer_.reset();
}

void KokoroAneManager::prepareEnglishFrontend() {
    {
        std::lock_guard lock(mutex_);
        if (englishFrontendReady_) return;
    }
    // Both hooks run without the lock, so other calls on mutex_ are not held up; the flag is set
    // only after both return, so a throw leaves it unset and the next call tries again.
    englishFrontEnd_.ensureModels();
    englishFrontEnd_.lexiconFolder();
    std::lock_guard lock(mutex_);
    englishFrontendReady_ = true;
}

std::shared_ptr<const KokoroAneEnglishPhonemizer> KokoroAneManager::ensureEnglishPhonemizer() {
    std::unordered_map<std::string, std::string> custom;
    {
        std::lock_guard lock(mutex_);
        if (englishPhonemizer_) return englishPhonemizer_;
        // The custom lexicon is copied under the lock so the slower build below can run unlocked.
        custom = englishCustomLexicon_;
    }
    // A bare phonemizer has empty word tables and keeps only the custom lexicon and the given
    // punctuation, so other words go to the per-word G2P.
    const auto bare = [&](std::unordered_set<std::string> punctuation) {
        return std::make_shared<const KokoroAneEnglishPhonemizer>(KokoroAneEnglishPhonemizer::Table{},
                                                                  KokoroAneEnglishPhonemizer::Table{}, custom,
                                                                  std::move(punctuation));
    };
    KokoroAneVocab vocab;
    // If the store or vocabulary fails, a bare phonemizer without punctuation is returned and not
    // cached, so the next call tries again.
    try {
        store_->loadIfNeeded();
        vocab = store_->vocabulary();
    } catch (const std::exception& error) {
        logger_.warning(std::string("English lexicon unavailable (") + error.what() +
                        "); using BART G2P only");
        return bare({});
    }
    auto punctuation = punctuationOf(vocab);
    const auto folder = englishFrontEnd_.lexiconFolder();
    // With no lexicon folder, the result is a bare phonemizer that still knows the vocabulary's
    // punctuation.
    if (!folder) return bare(std::move(punctuation));
    try {
        std::unordered_set<std::string> allowed;
        for (const auto& [character, id] : vocab.map) allowed.insert(character);
        englishLexiconCache_.ensureLoaded(*folder, allowed);
    } catch (const std::exception& error) {
        logger_.warning(std::string("English lexicon unavailable (") + error.what() +
                        "); using BART G2P only");
        return bare(std::move(punctuation));
    }
    auto lexicons = englishLexiconCache_.lexicons();
    auto phonemizer = std::make_shared<const KokoroAneEnglishPhonemizer>(
        std::move(lexicons.word), std::move(lexicons.caseSensitive), std::move(custom),
        std::move(punctuation));
    // Only a fully built phonemizer is cached.
    std::lock_guard lock(mutex_);
    englishPhonemizer_ = phonemizer;
    return phonemizer;
}

std::string KokoroAneManager::englishPhonemization(const std::string& text) {
    const std::string normalized = EnglishTextNormalizer::normalizeForFrontend(text);
    const auto phonemizer = ensureEnglishPhonemizer();
    return replacingFlap(phonemizer->phonemize(normalized, englishFrontEnd_.phonemizeWord));
}

std::string KokoroAneManager::englishPhonemes(const std::string& text) {
    prepareEnglishFrontend();
    // Unlike englishPhonemization, this first makes sure the G2P models and lexicon folder are
    // ready.
    return englishPhonemization(text);
}

std::string KokoroAneManager::phonemes(const std::string& text) {
    return resolveFrontend(text).phonemes;
}

bool KokoroAneManager::looksLikePrecomputedJapaneseIPA(std::string_view text) {
    for (const char32_t c : TtsText::scalars(text)) {
        // ASCII digits (0x30 to 0x39) and scripts such as kana or kanji lie outside every range,
        // so text holding them goes through normalization and G2P. An empty string passes, which
        // is why the caller checks for it.
        const bool allowed = (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x7E) || c == 0xAB || c == 0xBB ||
                             (c >= 0xC0 && c <= 0x3FF) || (c >= 0x1D00 && c <= 0x1DBF) ||
                             (c >= 0x2010 && c <= 0x2027) || c == 0x2039 || c == 0x203A;
        if (!allowed) return false;
    }
    return true;
}

std::string KokoroAneManager::nonEmpty(const std::string& phonemes, const std::string& text) {
    // One letter anywhere is enough: "a." is returned unchanged, while "..." or an empty string
    // throws.
    for (std::string_view character : TtsText::characters(phonemes))
        if (TtsText::isLetter(TtsText::firstScalar(character))) return phonemes;
    throw KokoroAneError::inputProcessingFailed("G2P produced no phonemes for '" + text + "'.");
}

KokoroAneManager::Frontend KokoroAneManager::resolveFrontend(const std::string& text) {
    using Language = NemoTextNormalizer::Language;
    switch (variant_.value()) {
        case KokoroAneVariant::Value::english: {
            const std::string normalized = EnglishTextNormalizer::normalizeForFrontend(text);
            const auto phonemizer = ensureEnglishPhonemizer();
            return {normalized,
                    replacingFlap(phonemizer->phonemize(normalized, englishFrontEnd_.phonemizeWord))};
        }
        case KokoroAneVariant::Value::mandarin: {
            store_->loadIfNeeded();
            const std::string normalized = NemoTextNormalizer::normalize(text, Language::mandarin());
            // Normalized Mandarin text that does not look like Hanzi is taken as phonemes already,
            // with no normalized text reported.
            if (!MandarinG2P::looksLikeHanzi(normalized)) return {std::nullopt, normalized};
            return {normalized, store_->mandarinG2PPipeline()->phonemize(normalized)};
        }
        case KokoroAneVariant::Value::japanese: {
            // Text that passes the IPA check goes straight through, unnormalized, as phonemes.
            if (!text.empty() && looksLikePrecomputedJapaneseIPA(text)) return {std::nullopt, text};
            const std::string normalized = NemoTextNormalizer::normalize(
                JapaneseCutlet::foldingHalfWidthForms(text), Language::japanese());
            return {normalized, store_->japaneseG2PPipeline()->phonemize(normalized)};
        }
        case KokoroAneVariant::Value::spanish: {
            const std::string normalized = NemoTextNormalizer::normalize(text, Language::spanish());
            const auto lexicon = store_->spanishLexicon();
            // Spanish and French output is checked by nonEmpty, so a result without any letter
            // fails here with inputProcessingFailed.
            return {normalized, nonEmpty(SpanishG2P::phonemize(normalized, *lexicon), text)};
        }
        case KokoroAneVariant::Value::french: {
            const std::string normalized = NemoTextNormalizer::normalize(text, Language::french());
            return {normalized, nonEmpty(store_->frenchG2PPipeline()->phonemize(normalized), text)};
        }
    }
    // Reached only for a value outside the enumeration; the raw text is then used as phonemes.
    return {std::nullopt, text};
}

KokoroAneSynthesisResult KokoroAneManager::runChain(const std::string& phonemes,
                                                    std::optional<std::string> normalizedText,
                                                    const std::optional<std::string>& voice, float speed,
                                                    const std::stop_token& stop) {
    store_->loadIfNeeded();
    const auto vocab = store_->vocab();
    // A null vocabulary after loading is reported as a model not loaded.
    if (!vocab) throw KokoroAneError::modelNotLoaded("vocab.json");
    const KokoroAneVoicePack pack = store_->voicePack(voice ? *voice : defaultVoice());
    const std::vector<int32_t> ids = vocab->encode(phonemes);
    // The style row is chosen by the phoneme string's scalar count, not by the number of ids, so
    // scalars dropped by encode still count: "həˈloʊ" is 6 scalars and uses row 5.
    const auto slice = pack.slice(KokoroAneVocab::phonemeLength(phonemes));
    // The store's version picks the route: v3 goes through the store's bucketed pipeline, and
    // legacy runs the stage chain with a lookup that fetches each stage's model from the store.
    KokoroAneSynthesisResult result =
        store_->version() == KokoroAneVersion::v3
            ? store_->synthesizeV3(ids, slice.styleS, slice.styleTimbre, speed, stop)
            : KokoroAneSynthesizer::synthesize(
                  ids, slice.styleS, slice.styleTimbre, speed,
                  [this](KokoroAneStage stage) { return store_->model(stage); }, stop);
    result.normalizedText = std::move(normalizedText);
    result.phonemes = phonemes;
    return result;
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(const std::string& text,
                                                              const std::optional<std::string>& voice,
                                                              float speed, std::stop_token stop) {
    const Frontend frontend = resolveFrontend(text);
    // Chunks are capped at the same scalar limit that encode enforces.
    const auto chunks = PhonemeChunker::chunk(frontend.phonemes, KokoroAneConstants::maxPhonemeLength,
                                              PhonemeChunker::defaultBoundaryPunctuation(), true);
    if (chunks.size() < 2) {
        // The string goes as it is when it fits; blanks around a string of the largest size would push it
        // past the limit, so then only its one trimmed piece goes.
        if (KokoroAneVocab::phonemeLength(frontend.phonemes) <= KokoroAneConstants::maxPhonemeLength)
            return runChain(frontend.phonemes, frontend.normalizedText, voice, speed, stop);
        // With no chunk at all, an empty phoneme string is sent; either way, the reported phonemes
        // stay the full string.
        KokoroAneSynthesisResult result = runChain(chunks.empty() ? std::string() : chunks.front(),
                                                   frontend.normalizedText, voice, speed, stop);
        result.phonemes = frontend.phonemes;
        return result;
    }
    std::vector<KokoroAneSynthesisResult> results;
    for (const std::string& chunk : chunks) {
        // Cancellation is checked between chunks, as well as inside each run through the stop
        // token passed on.
        checkCancellation(stop);
        // Chunk results carry no normalized text; the joined result gets the full text and
        // phonemes below.
        results.push_back(runChain(chunk, std::nullopt, voice, speed, stop));
    }
    KokoroAneSynthesisResult joined = KokoroAneSynthesisResult::concatenating(results);
    joined.normalizedText = frontend.normalizedText;
    joined.phonemes = frontend.phonemes;
    return joined;
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(
    const std::string& phonemes, const std::optional<std::string>& voice, float speed, std::stop_token stop) {
    return runChain(phonemes, std::nullopt, voice, speed, stop);
}

std::vector<uint8_t> KokoroAneManager::wav(const KokoroAneSynthesisResult& result) {
    // Any exception from the WAV encoder is rethrown as audioConversionFailed with its message.
    try {
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate), false);
    } catch (const std::exception& error) {
        throw KokoroAneError::audioConversionFailed(error.what());
    }
}

std::vector<uint8_t> KokoroAneManager::synthesize(const std::string& text,
                                                  const std::optional<std::string>& voice, float speed,
                                                  std::stop_token stop) {
    return wav(synthesizeDetailed(text, voice, speed, std::move(stop)));
}

std::vector<uint8_t> KokoroAneManager::synthesizeFromPhonemes(const std::string& phonemes,
                                                              const std::optional<std::string>& voice,
                                                              float speed, std::stop_token stop) {
    // Phonemes here are not chunked, so a string past the scalar limit makes encode throw.
    return wav(synthesizeFromPhonemesDetailed(phonemes, voice, speed, std::move(stop)));
}

void KokoroAneManager::cleanup() {
    // The store is cleaned before the phonemizer cache is dropped; the default voice and custom
    // lexicon are kept.
    store_->cleanup();
    std::lock_guard lock(mutex_);
    englishPhonemizer_.reset();
}

}  // namespace vocalith
