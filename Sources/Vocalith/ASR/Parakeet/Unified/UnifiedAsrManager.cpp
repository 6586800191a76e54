/*
 * Transcribes a whole sample buffer by cutting it into overlapping windows laid out by
 * UnifiedBatchLayout, encoding each window, decoding it with the decoder reset, and merging the
 * per-window tokens with ChunkProcessor into text and per-token timings, optionally rescored by a
 * vocabulary boosting session. Public methods wrap their work in queue_.sync, so the private
 * helpers assume they already run on that queue and must not be called from outside it. A load or
 * installModels call must come first, since it fills models_ and builds the decoder and mel front
 * end that transcription checks for. As a streaming recogniser, appendAudio only buffers converted
 * samples and finish transcribes the whole buffer in one pass.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

#include <algorithm>
#include <exception>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Vocalith/ASR/Parakeet/Unified/RescoredTokenTimings.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

// layout_ keeps its own copy of config_; with no configuration given, the models load with
// UnifiedModels::defaultConfiguration().
UnifiedAsrManager::UnifiedAsrManager(std::optional<ml::ModelConfiguration> configuration,
                                     UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      layout_{config},
      mlConfiguration_(configuration.value_or(UnifiedModels::defaultConfiguration())) {}

UnifiedAsrManager::~UnifiedAsrManager() = default;

ml::ModelConfiguration UnifiedAsrManager::mlConfiguration() const {
    return queue_.sync([this] { return mlConfiguration_; });
}

// Only later loads read the stored configuration; models already loaded are not reloaded.
void UnifiedAsrManager::setMlConfiguration(ml::ModelConfiguration configuration) {
    queue_.sync([&] { mlConfiguration_ = std::move(configuration); });
}

void UnifiedAsrManager::loadModels() {
    loadModels(std::nullopt, std::nullopt, {});
}

void UnifiedAsrManager::loadModels(const std::optional<fs::path>& directory,
                                   const std::optional<ml::ModelConfiguration>& configuration,
                                   const DownloadProgressHandler& progressHandler) {
    queue_.sync([&] {
        // A given configuration replaces the stored one before loading, so later loads without one
        // reuse it.
        if (configuration) mlConfiguration_ = *configuration;
        const std::optional<std::string> variant =
            encoderPrecision_ == UnifiedEncoderPrecision::int8 ? "offline" : "offline-fp16";
        // The loader callback runs inside this sync block, so loadModelsFromFolder is already on
        // the queue as it requires; the by-reference captures stay valid because sync waits for
        // the block.
        UnifiedModels::loadThroughHub(
            directory, ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_), variant,
            progressHandler, [&](const fs::path& folder) { loadModelsFromFolder(folder); });
    });
}

void UnifiedAsrManager::loadModels(const fs::path& folder) {
    queue_.sync([&] { loadModelsFromFolder(folder); });
}

void UnifiedAsrManager::loadModelsFromFolder(const fs::path& folder) {
    logger_.info("Loading Parakeet Unified offline models from " + folder.string() + "...");
    // Each model stays loaded as soon as it is, even when a later one fails.
    UnifiedModels::load(folder, ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_),
                        encoderPrecision_, mlConfiguration_, logger_, models_);
    // Reached only when every load succeeded, so a throw leaves the previous decoder and front end
    // installed.
    install();
    logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

void UnifiedAsrManager::installModels(UnifiedModels models) {
    queue_.sync([&] {
        models_ = std::move(models);
        install();
    });
}

void UnifiedAsrManager::install() {
    // The decoder is built over whatever models_ holds now, so install must run again whenever
    // models_ changes.
    rnntDecoder_ = std::make_unique<UnifiedRnntDecoder>(models_.decoder, models_.jointDecision, config_);
    // The front end's window is the full 15 s, at least as long as layout_'s frame-rounded window,
    // so every chunk fits and the remainder is zero padding.
    melExtractor_ = UnifiedMelExtractor::make(config_.melFeatures, config_.sampleRate * 15);
}

void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                    const CtcModels& ctcModels,
                                                    std::optional<VocabularyRescorer::Config> config) {
    // Built before entering the queue, with the rescorer's default configuration when none is
    // given; only the swap runs on the queue.
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? std::move(config) : VocabularyBoostingSession::itnDefaultConfig());
    queue_.sync([&] {
        vocabularyBoosting_ = std::move(session);
        logger_.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) +
                     " terms");
    });
}

std::vector<TokenEntry> UnifiedAsrManager::transcribeWindow(const std::vector<float>& samples,
                                                            int64_t chunkStart, int64_t chunkEnd) {
    // Needs a loaded encoder plus the decoder and front end that install() builds.
    if (!melExtractor_ || !models_.encoder || !rnntDecoder_) throw ASRError::notInitialized();
    std::vector<float> window(static_cast<std::size_t>(melExtractor_->windowSamples), 0.0f);
    // Only real audio is copied: a last chunk of 80000 samples fills the first 80000 entries and
    // the rest stays zero. The same count is the valid length used by the encoder and the mel
    // normalisation.
    const int64_t count = std::clamp<int64_t>(chunkEnd - chunkStart, 0, melExtractor_->windowSamples);
    std::copy_n(samples.begin() + chunkStart, count, window.begin());
    const UnifiedModels::EncodedWindow encoded =
        UnifiedModels::encodeWindow(*models_.encoder, *melExtractor_, window, count);
    // Each window decodes from a fresh state, so no decoder context carries across windows.
    rnntDecoder_->reset();
    // Frames 0 to validFrames are decoded, and chunkStart / frameSamples shifts the emitted frames
    // so they count from the start of the recording, not of the window.
    const auto emissions =
        rnntDecoder_->decode(encoded.encoded, 0, encoded.validFrames, chunkStart / config_.frameSamples);
    std::vector<TokenEntry> tokens;
    tokens.reserve(emissions.size());
    for (const auto& emission : emissions)
        tokens.push_back({emission.token, emission.frame, emission.prob, 0});
    return tokens;
}

std::vector<TokenEntry> UnifiedAsrManager::decodedTokens(const std::vector<float>& samples,
                                                         const Tokenizer& tokenizer) {
    // Used only for its merge operations, which read no audio.
    ChunkProcessor processor;
    processor.totalSamples = static_cast<int64_t>(samples.size());
    processor.overlapSeconds = 2.0;
    processor.melContextSamples = 1280;
    processor.noMelWarmupPrefixFrames = 0;
    const auto& vocabulary = tokenizer.vocabulary();
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);

    const auto total = static_cast<int64_t>(samples.size());
    const int64_t window = layout_.windowSamples();
    std::vector<TokenEntry> merged;
    ChunkProcessor::SeamRanges seams;
    int64_t previousEnd = 0;
    bool first = true;
    for (const int64_t start : layout_.chunkStarts(total)) {
        const int64_t end = std::min(total, start + window);
        std::vector<TokenEntry> tokens = transcribeWindow(samples, start, end);
        // The first window seeds the result; each later one is merged into it.
        if (first) {
            merged = std::move(tokens);
            first = false;
        } else {
            processor.mergeInto(merged, tokens, spliceSafe, caseVariants);
            // A seam spans the overlap in frames, from this window's start to the previous
            // window's end; with sampleRate 16000 and frameSamples 1280, the second window starts
            // at 207360 and the first ends at 239360, giving frames 162 to 187.
            seams.emplace_back(start / config_.frameSamples, previousEnd / config_.frameSamples);
        }
        previousEnd = end;
    }
    // Stable, so tokens on the same frame keep their merge order.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const TokenEntry& a, const TokenEntry& b) { return a.timestamp < b.timestamp; });
    // Only words repeated across a seam are collapsed, so that a real repetition elsewhere survives.
    if (seams.empty()) return merged;
    return processor.collapseSeamWordDuplicates(merged, vocabulary, seams);
}

std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const std::vector<TokenEntry>& merged,
                                                         double secondsPerFrame,
                                                         const ChunkProcessor::Vocabulary& vocabulary,
                                                         std::optional<double> clipDuration) {
    std::vector<TokenTiming> timings;
    for (const TokenEntry& entry : merged) {
        // Ids with no vocabulary piece get no timing and do not trim their neighbours.
        const auto piece = vocabulary.find(entry.token);
        if (piece == vocabulary.end()) continue;
        const double start = secondsPerFrame * static_cast<double>(entry.timestamp);
        // An overlapping previous token is cut back to this start, never below its own start: at
        // 0.08 s per frame, two tokens on frame 10 both start at 0.8 s, and the first then ends at
        // 0.8 s instead of 0.88 s.
        if (!timings.empty() && timings.back().endTime > start) {
            timings.back().endTime = std::max(start, timings.back().startTime);
        }
        // Each token spans one frame until the next token or the clip end trims it.
        timings.push_back({ASRConstants::replacingWordBoundaries(piece->second), entry.token, start,
                           start + secondsPerFrame, entry.confidence});
    }
    // Only the last token can still reach past the audio, so only it is clipped to clipDuration.
    if (clipDuration && !timings.empty() && timings.back().endTime > *clipDuration) {
        timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
    }
    return timings;
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeLocked(
    const std::vector<float>& samples) {
    if (!models_.tokenizer) throw ASRError::notInitialized();
    const std::shared_ptr<const Tokenizer> tokenizer = models_.tokenizer;
    const std::vector<TokenEntry> merged = decodedTokens(samples, *tokenizer);
    std::vector<int64_t> ids;
    ids.reserve(merged.size());
    for (const TokenEntry& entry : merged) ids.push_back(entry.token);
    // Text comes from the timestamp-sorted ids; the timings are filled just below.
    TranscriptionWithTimings result{tokenizer->decode(ids), {}};
    const double secondsPerFrame =
        static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
    // The clip duration is the sample count over the rate, so 480000 samples at 16000 Hz is 30 s.
    result.tokenTimings =
        tokenTimings(merged, secondsPerFrame, tokenizer->vocabulary(),
                     static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate));
    if (vocabularyBoosting_) {
        // Rescoring may return nothing; an unchanged text keeps the original timings, and a
        // changed one gets timings remapped onto its words.
        if (const auto output = vocabularyBoosting_->rescore(result.text, result.tokenTimings, samples)) {
            if (output->text != result.text) {
                result.tokenTimings = timingsForRescoredText(result.tokenTimings, output->text);
                result.text = output->text;
            }
        }
    }
    return result;
}

std::string UnifiedAsrManager::transcribe(const std::vector<float>& samples) {
    return queue_.sync([&] { return transcribeLocked(samples).text; });
}

std::string UnifiedAsrManager::transcribe(const platform::audio::PcmBuffer& buffer) {
    // Conversion runs before entering the queue, on the const converter, and the result goes
    // through the vector overload.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(samples);
}

UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(
    const std::vector<float>& samples) {
    return queue_.sync([&] { return transcribeLocked(samples); });
}

void UnifiedAsrManager::appendAudio(const platform::audio::PcmBuffer& buffer) {
    queue_.sync([&] { StreamingAsrUtils::appendAudio(buffer, audioConverter_, bufferedSamples_); });
}

std::string UnifiedAsrManager::finish() {
    return queue_.sync([&] {
        // If transcription throws, the buffer is not cleared, so the buffered audio is still there
        // for another attempt.
        std::string text = transcribeLocked(bufferedSamples_).text;
        bufferedSamples_.clear();
        lastTranscript_ = text;
        // The partial callback receives the final text and runs on the queue.
        StreamingAsrUtils::notify(partialCallback_, text, logger_, "partial");
        return text;
    });
}

void UnifiedAsrManager::resetLocked() {
    bufferedSamples_.clear();
    lastTranscript_.clear();
    if (rnntDecoder_) rnntDecoder_->reset();
}

void UnifiedAsrManager::reset() {
    queue_.sync([&] { resetLocked(); });
}

void UnifiedAsrManager::cleanup() {
    queue_.sync([&] {
        // Errors from the reset are swallowed so the teardown below always runs.
        try {
            resetLocked();
        } catch (...) {
        }
        // After this, transcription throws notInitialized until models are loaded or installed
        // again; vocabulary boosting, the callback and the ML configuration are kept.
        models_ = {};
        rnntDecoder_.reset();
        melExtractor_.reset();
        logger_.info("UnifiedAsrManager resources cleaned up");
    });
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    queue_.sync([&] { partialCallback_ = std::move(callback); });
}

std::string UnifiedAsrManager::getPartialTranscript() const {
    return queue_.sync([this] { return lastTranscript_; });
}

}  // namespace vocalith
