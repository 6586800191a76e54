/*
 * Holds the per-stream state of the multilingual streaming recogniser and the locked controls
 * around it. That state is the encoder caches or encoder state, the decoder's h/c arrays, the last
 * token and any stored prefetch. The public methods take mutex_ and then call private helpers that
 * expect it to be held already. resetStatesForRescue rebuilds the model-facing state from config_,
 * and resetStates also clears the blank-rescue tracking. When forced prefix is on, reset and the
 * language controls then seed the decoder with the language tag through applyForcedPrefixIfNeeded.
 * That seeding needs a tokenizer, a decoder and h/c arrays, so it does nothing before models are
 * loaded or after cleanup.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include <limits>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.hpp"
#include "Vocalith/Shared/DomainError.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// Used only when the constructor is given no configuration. It runs on the CPU and neural engine
// and allows low-precision accumulation on the GPU.
ml::ModelConfiguration streamingNemotronMultilingualAsrManagerDefaultConfiguration() {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

}  // namespace

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<ml::ModelConfiguration> configuration)
    : mlConfiguration_(configuration.value_or(streamingNemotronMultilingualAsrManagerDefaultConfiguration())) {
    // The decoder's first step is fed the blank id, the same value resetStatesForRescue restores.
    // The prompt id stays at the config default until setLanguage or setPromptId changes it.
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
    currentPromptId_ = static_cast<int32_t>(config_.defaultPromptId);
}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// Each getter copies one field under its own lock. Two getters called one after another can
// therefore see values from different chunks.
NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}
ml::ModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}
uint64_t StreamingNemotronMultilingualAsrManager::prepNanos() const {
    std::lock_guard lock(mutex_);
    return prepNanos_;
}
uint64_t StreamingNemotronMultilingualAsrManager::encNanos() const {
    std::lock_guard lock(mutex_);
    return encNanos_;
}
uint64_t StreamingNemotronMultilingualAsrManager::decNanos() const {
    std::lock_guard lock(mutex_);
    return decNanos_;
}
int64_t StreamingNemotronMultilingualAsrManager::chunkCount() const {
    std::lock_guard lock(mutex_);
    return chunkCount_;
}
int64_t StreamingNemotronMultilingualAsrManager::vadSkipCount() const {
    std::lock_guard lock(mutex_);
    return vadSkipCount_;
}
int64_t StreamingNemotronMultilingualAsrManager::specWindowsTotal() const {
    std::lock_guard lock(mutex_);
    return specWindowsTotal_;
}
int64_t StreamingNemotronMultilingualAsrManager::specWindowsAllBlank() const {
    std::lock_guard lock(mutex_);
    return specWindowsAllBlank_;
}
int64_t StreamingNemotronMultilingualAsrManager::specWindowsHitNonBlank() const {
    std::lock_guard lock(mutex_);
    return specWindowsHitNonBlank_;
}
int64_t StreamingNemotronMultilingualAsrManager::detectedBlankSpanCount() const {
    std::lock_guard lock(mutex_);
    return detectedBlankSpanCount_;
}
int64_t StreamingNemotronMultilingualAsrManager::blankRescueCount() const {
    std::lock_guard lock(mutex_);
    return blankRescueCount_;
}
bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    std::lock_guard lock(mutex_);
    return appendTerminalPunctuation_;
}
void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool append) {
    std::lock_guard lock(mutex_);
    appendTerminalPunctuation_ = append;
}

// A copy of every handle, taken under the lock. The two extractor pointers point into this
// recogniser's own optionals, so they dangle once cleanup or a reload resets those.
// predictionOptionCount counts how many of the seven option slots are set.
StreamingNemotronMultilingualAsrManager::Slots StreamingNemotronMultilingualAsrManager::slots() const {
    std::lock_guard lock(mutex_);
    Slots s;
    s.encoder = encoder_;
    s.decoder = decoder_;
    s.joint = joint_;
    s.decoderJoint = decoderJoint_;
    s.decoderJointArgmax = decoderJointArgmax_;
    s.decoderJointNoEncProj = decoderJointNoEncProj_;
    s.jointNoEncProjBatched = jointNoEncProjBatched_;
    s.jointNoEncProjBatchedK = jointNoEncProjBatchedK_;
    s.tokenizer = tokenizer_;
    s.melExtractor = melExtractor_ ? &*melExtractor_ : nullptr;
    s.prefetchMelExtractor = prefetchMelExtractor_ ? &*prefetchMelExtractor_ : nullptr;
    s.encoderState = encoderState_;
    s.cacheChannel = cacheChannel_;
    s.cacheTime = cacheTime_;
    s.cacheLen = cacheLen_;
    s.hState = hState_;
    s.cState = cState_;
    s.encoderStepBuf = encoderStepBuf_;
    s.encoderProjStepBuf = encoderProjStepBuf_;
    s.tokenInputBuf = tokenInputBuf_;
    s.tokenLenBuf = tokenLenBuf_;
    s.lastToken = lastToken_;
    s.modelDirectory = modelDirectory_;
    for (const auto* options : {&encoderPredictionOptions_, &decoderPredictionOptions_, &jointPredictionOptions_,
                                &decoderJointPredictionOptions_, &decoderJointArgmaxPredictionOptions_,
                                &decoderJointNoEncProjPredictionOptions_, &jointNoEncProjBatchedPredictionOptions_}) {
        if (*options) ++s.predictionOptionCount;
    }
    return s;
}

// resetStatesForRescue leaves the rescue span tracking and its counters as they are; this method
// clears those as well.
void StreamingNemotronMultilingualAsrManager::resetStates() {
    resetStatesForRescue();
    resetRescueState();
}

void StreamingNemotronMultilingualAsrManager::resetStatesForRescue() {
    // Fresh caches come from the config's channel and time shapes, and the cache length is made
    // with shape {1}.
    const auto caches = EncoderCacheManager::createInitialCaches(
        {config_.cacheChannelShape, config_.cacheTimeShape, ml::Shape{1}});
    cacheChannel_ = caches.channel;
    cacheTime_ = caches.time;
    cacheLen_ = caches.len;
    // A state made by an earlier, stateful encoder must not outlive it: the chunk step would feed it to a
    // model it does not belong to.
    if (encoder_ && !encoder_->description().states.empty()) {
        encoderState_ = encoder_->makeState();
    } else {
        encoderState_.reset();
    }
    // The cache length's single element is set to 1 here, whatever value createInitialCaches gave
    // it.
    cacheLen_.setValue(int64_t{0}, 1);
    // A stored prefetch was computed from the caches that are being replaced, so it is dropped.
    // Otherwise the next chunk step could take encoder output that belongs to the previous stream.
    melCache_ = {};
    prefetchedMel_ = {};
    prefetchedEncoded_ = {};
    prefetchedEncoderProj_ = {};
    prefetchedCacheChannel_ = {};
    prefetchedCacheTime_ = {};
    prefetchedCacheLen_ = {};
    prefetchedSamples_.clear();
    // The LSTM states are zeros of shape {layers, 1, hidden}. For example, 2 layers with hidden
    // size 640 give 2×1×640 = 1280 float32 zeros in each array.
    const ml::Shape stateShape{config_.decoderLayers, 1, config_.decoderHidden};
    hState_ = EncoderCacheManager::createZeroArray(stateShape, ml::DataType::float32);
    cState_ = EncoderCacheManager::createZeroArray(stateShape, ml::DataType::float32);
    // Any language-tag seed is undone here; reset applies it again afterwards when forced prefix
    // is on.
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
}

// Clears the open span, its audio and pre-roll, and also zeroes the two rescue counters that the
// getters report.
void StreamingNemotronMultilingualAsrManager::resetRescueState() {
    rescueFrameCursor_ = 0;
    rescueSpanOpen_ = false;
    rescueSpanStartFrame_ = 0;
    rescueSpanLastSpeechFrame_ = 0;
    rescueSpanSpeechWindows_ = 0;
    rescueSpanPreRollFrames_ = 0;
    rescueSilentWindowRun_ = 0;
    rescueSpanAudio_.clear();
    rescueSpanOverflowed_ = false;
    rescuePreRollTail_.clear();
    inBlankRescue_ = false;
    detectedBlankSpanCount_ = 0;
    blankRescueCount_ = 0;
}

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

// The config maps the language to a prompt id, with nullopt standing for auto. An id that does not
// fit 32 bits leaves both the prompt id and the stored language code unchanged.
void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& language) {
    std::lock_guard lock(mutex_);
    const int64_t id = config_.promptId(language);
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) {
        logger_.error("Prompt id " + std::to_string(id) + " does not fit the encoder's 32-bit input; ignored");
        return;
    }
    currentPromptId_ = static_cast<int32_t>(id);
    currentLanguageCode_ = language;
    logger_.info("Prompt id set to " + std::to_string(id) + " for language " + language.value_or("auto"));
    // Seeding continues from the current h/c and does not start from zeros. Any failure is only
    // logged, so this setter never throws from seeding.
    if (useForcedPrefix_) {
        try {
            applyForcedPrefixIfNeeded();
        } catch (...) {
            logger_.error("Forced prefix seeding failed: " + describeError(std::current_exception()));
        }
    }
}

// Enabling seeds right away. Disabling only clears the flag and leaves a tag that was already fed
// to the decoder in its state.
void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    std::lock_guard lock(mutex_);
    useForcedPrefix_ = enabled;
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    if (!enabled) return;
    try {
        applyForcedPrefixIfNeeded();
    } catch (...) {
        logger_.error("Forced prefix seeding failed: " + describeError(std::current_exception()));
    }
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard lock(mutex_);
    return useForcedPrefix_;
}

// Unlike setLanguage, this leaves currentLanguageCode_ alone, so a later forced prefix still uses
// the language set earlier.
void StreamingNemotronMultilingualAsrManager::setPromptId(int64_t promptId) {
    std::lock_guard lock(mutex_);
    // The encoder's prompt input is 32-bit: an id that does not fit is refused rather than truncated.
    if (promptId < std::numeric_limits<int32_t>::min() || promptId > std::numeric_limits<int32_t>::max()) {
        logger_.error("Prompt id " + std::to_string(promptId) + " does not fit the encoder's 32-bit input; ignored");
        return;
    }
    currentPromptId_ = static_cast<int32_t>(promptId);
}

int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    std::lock_guard lock(mutex_);
    return currentPromptId_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard lock(mutex_);
    return firstDetectedLanguage_;
}

// Clears the transcript, the timings and the buffered audio, but not the timing and chunk counters
// or the last-finish results. The states are rebuilt before seeding because the tag must be fed
// into zeroed h/c. firstDetectedLanguage_ is cleared first so that the seed can record its code.
void StreamingNemotronMultilingualAsrManager::reset() {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    partialText_ = {};
    processedChunks_ = 0;
    accumulatedTokenTimings_.clear();
    absoluteFrameBase_ = 0;
    lastFinishTokenTimings_.clear();
    audioBufferOffset_ = 0;
    firstDetectedLanguage_.reset();
    if (vocabularyBias_) vocabularyBias_->resetMatchState();
    try {
        resetStates();
    } catch (...) {
        // A failure here is logged. Seeding still runs afterwards, on whatever states are left.
        logger_.error("Failed to reset states: " + describeError(std::current_exception()));
    }
    if (useForcedPrefix_) {
        try {
            applyForcedPrefixIfNeeded();
        } catch (...) {
            logger_.error("Forced prefix seeding failed: " + describeError(std::current_exception()));
        }
    }
}

// reset takes mutex_ itself and std::mutex is not recursive, so it must run before the lock below
// is taken. Another thread can run between the two.
void StreamingNemotronMultilingualAsrManager::cleanup() {
    reset();
    std::lock_guard lock(mutex_);
    melExtractor_.reset();
    prefetchMelExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    tokenizer_.reset();
    cacheChannel_ = {};
    cacheTime_ = {};
    cacheLen_ = {};
    melCache_ = {};
    hState_ = {};
    cState_ = {};
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    // Returns silently unless the prefix is enabled, a language code is set and the tokenizer,
    // decoder and both state arrays are present.
    if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !decoder_ || !hState_ || !cState_) return;
    const std::string code = *currentLanguageCode_;
    const auto tag = tokenizer_->langTagTokenId(code);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
        return;
    }
    // An out-of-range tag throws instead of being truncated; every caller shown catches the error
    // and logs it.
    if (*tag < std::numeric_limits<int32_t>::min() || *tag > std::numeric_limits<int32_t>::max())
        throw ASRError::processingFailed("Language tag id " + std::to_string(*tag) + " does not fit 32 bits");
    // A batch of one token with a length of one.
    ml::MultiArray token(ml::Shape{1, 1}, ml::DataType::int32);
    token.setValue(int64_t{0}, static_cast<double>(*tag));
    ml::MultiArray tokenLength(ml::Shape{1}, ml::DataType::int32);
    tokenLength.setValue(int64_t{0}, 1);
    const auto output = decoder_->prediction(
        ml::FeatureProvider{{"token", token}, {"token_length", tokenLength}, {"h_in", hState_}, {"c_in", cState_}});
    const auto h = output.multiArray("h_out");
    const auto c = output.multiArray("c_out");
    // If either output is missing, h, c and lastToken_ keep their earlier values.
    if (!h || !c) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    hState_ = h;
    cState_ = c;
    // The next greedy step continues from the tag, as if the decoder had emitted it. The detected
    // language is taken from the forced code only when none has been recorded yet.
    lastToken_ = static_cast<int32_t>(*tag);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = code;
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + code);
}

}  // namespace vocalith
