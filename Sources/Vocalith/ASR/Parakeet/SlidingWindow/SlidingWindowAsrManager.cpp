/*
 * Owns the recogniser's lifecycle and shared state. A decoder comes from loadModels or
 * loadDecoder. startStreaming validates the configuration, stops any earlier recognition thread,
 * clears per-stream tokens and error counts, and starts a new thread on the input queue that
 * streamAudio feeds. Subscribers get updates through transcriptionUpdates, one live stream at a
 * time. finish() ends the input, waits for the thread, and returns the text or throws; reset()
 * bumps streamEpoch_ so in-flight windows discard their work; cancel() and cleanup() wind things
 * down. mutex_ guards recognition state, startMutex_ serialises starts, and the update channel has
 * its own lock.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include <future>
#include <string>
#include <utility>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

// The producer of the current update stream. Each stream's termination clears the producer only while
// it is still that stream's, so an abandoned older stream cannot silence the live one.
struct SlidingWindowAsrManager::UpdateChannel {
    std::mutex mutex;
    std::optional<AsyncStream<SlidingWindowTranscriptionUpdate>::Continuation> continuation;
    // Bumped by each transcriptionUpdates call; a termination handler clears the continuation only
    // while its own number is still current.
    uint64_t generation = 0;
};

// The recognition thread and the signal that it has ended, which any number of callers may wait for.
struct SlidingWindowAsrManager::RecognitionTask {
    std::promise<void> finished;
    std::shared_future<void> done = finished.get_future().share();
    std::jthread thread;  // declared last: joined before the promise goes

    // Waits on the promise rather than joining, so several callers can wait at once; the join
    // itself happens when the task is destroyed.
    void stopAndWait() {
        thread.request_stop();
        done.wait();
    }
};

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : SlidingWindowAsrManager(std::move(config), AsyncStream<platform::audio::PcmBuffer>::makeStream()) {}

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config, InputQueue input)
    : config_(std::move(config)),
      inputSequence_(std::move(input.first)),
      inputBuilder_(std::move(input.second)),
      updates_(std::make_shared<UpdateChannel>()) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" +
                 StringUtils::shortest(config_.chunkSeconds) +
                 "s left=" + StringUtils::shortest(config_.leftContextSeconds) +
                 "s right=" + StringUtils::shortest(config_.rightContextSeconds) + "s");
}

// Ending the input lets recognitionLoop leave next() and flush. The stop request and the wait then
// keep the thread, which uses this object, from outliving it.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    inputBuilder_.finish();
    std::shared_ptr<RecognitionTask> task;
    {
        std::lock_guard lock(mutex_);
        task = std::move(recognizerTask_);
    }
    if (task) task->stopAndWait();
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

std::shared_ptr<const VocabularyBoostingSession> SlidingWindowAsrManager::vocabularyBoosting() const {
    std::lock_guard lock(mutex_);
    return vocabularyBoosting_;
}

void SlidingWindowAsrManager::setVocabularyBoosting(
    std::shared_ptr<const VocabularyBoostingSession> session) {
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
}

int64_t SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

int64_t SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard lock(mutex_);
    return failedWindowCount_;
}

int64_t SlidingWindowAsrManager::droppedBufferCount() const {
    std::lock_guard lock(mutex_);
    return droppedBufferCount_;
}

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          const CtcModels& ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    auto session =
        std::make_shared<const VocabularyBoostingSession>(vocabulary, ctcModels, std::move(config));
    setVocabularyBoosting(std::move(session));
    const auto terms = vocabulary.terms.size();
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& directory,
                                         const DownloadProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    // Download and load both use fixed settings: model version v3 and int8 encoder precision.
    const auto folder = AsrModels::download(directory, false, AsrModelVersion::v3,
                                            ParakeetEncoderPrecision::int8, progressHandler);
    const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3,
                                             ParakeetEncoderPrecision::int8, std::nullopt, progressHandler);
    loadModels(models);
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    // Each call builds a fresh AsrManager from config_.asrConfig() and replaces any earlier
    // decoder.
    auto manager = std::make_shared<AsrManager>(config_.asrConfig());
    {
        std::lock_guard lock(mutex_);
        asrManager_ = SlidingWindowBatchDecoder::forAsrManager(manager);
    }
    manager->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

// Replaces the decoder without loading anything; a window already running keeps the decoder it
// took in its snapshot.
void SlidingWindowAsrManager::loadDecoder(std::shared_ptr<SlidingWindowBatchDecoder> decoder) {
    std::lock_guard lock(mutex_);
    asrManager_ = std::move(decoder);
}

// Validates before touching anything, and throws ASRError::notInitialized when there is no
// decoder. It clears tokens, decoder state and error counts, but not the transcripts,
// processedChunks_ or the sample-buffer geometry; only reset() clears those.
void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    config_.validate();
    std::lock_guard starting(startMutex_);
    std::shared_ptr<SlidingWindowBatchDecoder> decoder;
    std::shared_ptr<RecognitionTask> previous;
    {
        std::lock_guard lock(mutex_);
        decoder = asrManager_;
        if (!decoder) throw ASRError::notInitialized();
        previous = recognizerTask_;
    }
    // Two tasks must never read one input queue: the earlier stream stops before the new one starts.
    if (previous) previous->stopAndWait();
    logger_.info("Starting sliding-window ASR engine for source: " + std::string(toString(source)) + "...");
    // Built outside mutex_ and sized by the decoder's layer count.
    TdtDecoderState state = TdtDecoderState::make(decoder->decoderLayerCount());
    {
        std::lock_guard lock(mutex_);
        audioSource_ = source;
        decoderState_ = std::move(state);
        accumulatedTokens_.clear();
        accumulatedTokenTimestamps_.clear();
        lastWindowRenderedLastWord_.reset();
        lastWindowError_.reset();
        failedWindowCount_ = 0;
        lastBufferError_.reset();
        droppedBufferCount_ = 0;
        cancelled_ = false;
        auto task = std::make_shared<RecognitionTask>();
        // The Signal's destructor fulfils the promise however recognitionLoop ends, even by an
        // exception, so callers waiting on done never hang. The raw owner pointer stays valid
        // because the thread is a member of that task and is joined before the task goes.
        task->thread = std::jthread([this, owner = task.get()](std::stop_token stop) {
            struct Signal {
                std::promise<void>& finished;
                ~Signal() { finished.set_value(); }
            } signal{owner->finished};
            recognitionLoop(std::move(stop));
        });
        previous = std::exchange(recognizerTask_, std::move(task));
    }
    previous.reset();  // its thread has ended; joining it takes no time
    logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(const platform::audio::PcmBuffer& buffer) {
    inputBuilder_.yield(buffer);
}

// Only one subscriber receives updates: each call ends the previous stream and takes over. The
// handler holds a weak pointer, so it does nothing once the manager is gone. It also checks the
// generation, so an old stream that ends later leaves the new producer in place.
AsyncStream<SlidingWindowTranscriptionUpdate> SlidingWindowAsrManager::transcriptionUpdates() {
    auto [stream, continuation] = AsyncStream<SlidingWindowTranscriptionUpdate>::makeStream();
    uint64_t generation = 0;
    std::optional<AsyncStream<SlidingWindowTranscriptionUpdate>::Continuation> replaced;
    {
        std::lock_guard lock(updates_->mutex);
        generation = ++updates_->generation;
        replaced = std::exchange(updates_->continuation, continuation);
    }
    // Dropping the older producer ends its stream, whose termination handler takes the lock.
    replaced.reset();
    std::weak_ptr<UpdateChannel> channel = updates_;
    continuation.setOnTermination([channel, generation] {
        const auto live = channel.lock();
        if (!live) return;
        std::lock_guard lock(live->mutex);
        if (live->generation == generation) live->continuation.reset();
    });
    return std::move(stream);
}

// Copies the continuation under the channel lock and yields outside it, so that lock is never held
// while an update is delivered.
void SlidingWindowAsrManager::publish(const SlidingWindowTranscriptionUpdate& update) {
    std::optional<AsyncStream<SlidingWindowTranscriptionUpdate>::Continuation> continuation;
    {
        std::lock_guard lock(updates_->mutex);
        continuation = updates_->continuation;
    }
    if (continuation) continuation->yield(update);
}

// Ends the input so the thread flushes and exits, waits for it, then returns the final text.
// Without vocabulary boosting, the text is the accumulated tokens decoded in one pass. With
// boosting, or with no tokens or no decoder, it is the confirmed and volatile transcripts joined,
// which carry the rescored words.
std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    inputBuilder_.finish();
    std::shared_ptr<RecognitionTask> task;
    {
        std::lock_guard lock(mutex_);
        task = recognizerTask_;
    }
    // If streaming never started there is nothing to wait for, and the current state is used as it
    // stands.
    if (task) task->done.wait();

    std::unique_lock lock(mutex_);
    const int64_t decoded = processedChunks_;
    const int64_t failed = failedWindowCount_;
    const int64_t dropped = droppedBufferCount_;
    // Nothing decoded at all: the failure is the answer, not an empty transcript.
    if (decoded == 0 && (lastWindowError_ || lastBufferError_)) {
        // When both kinds of error are present, the window error is thrown rather than the buffer
        // error.
        const SlidingWindowAsrError error = lastWindowError_ ? *lastWindowError_ : *lastBufferError_;
        lock.unlock();
        if (failed > 0) {
            logger_.error("All " + std::to_string(failed) +
                          " window(s) failed to process; throwing last error instead of returning an empty "
                          "transcript");
        } else {
            logger_.error(
                "All " + std::to_string(dropped) +
                " audio buffer(s) could not be converted; throwing last error instead of returning an "
                "empty transcript");
        }
        throw error;
    }
    // Otherwise the text stands; what was lost is told in the log and by the counts.
    if (failed > 0) {
        logger_.warning(std::to_string(failed) +
                        " window(s) failed during streaming; transcript may be missing segments");
    }
    if (dropped > 0) {
        logger_.warning(std::to_string(dropped) +
                        " audio buffer(s) could not be converted; transcript may be missing segments");
    }
    std::string text;
    const auto decoder = asrManager_;
    if (!vocabularyBoosting_ && !accumulatedTokens_.empty() && decoder) {
        const auto tokens = accumulatedTokens_;
        lock.unlock();
        text = decoder->convertTokensToText(tokens);
    } else {
        text = appendingVolatile(confirmedTranscript_, volatileTranscript_);
        lock.unlock();
    }
    logger_.info("Final transcription: " + std::to_string(StringUtils::characters(text).size()) +
                 " characters");
    return text;
}

// The fresh decoder state is built before the lock is taken. Tokens and the remembered rendered
// word are cleared only when a decoder exists, together with installing that state. The running
// thread and its input are left alone; with the buffer emptied and the centre at 0, its next
// window starts again from sample 0.
void SlidingWindowAsrManager::reset() {
    std::shared_ptr<SlidingWindowBatchDecoder> decoder;
    {
        std::lock_guard lock(mutex_);
        decoder = asrManager_;
    }
    std::optional<TdtDecoderState> fresh;
    if (decoder) fresh = TdtDecoderState::make(decoder->decoderLayerCount());
    AudioSource source;
    {
        // One step, so that no window sees half a reset.
        std::lock_guard lock(mutex_);
        ++streamEpoch_;
        volatileTranscript_.clear();
        confirmedTranscript_.clear();
        processedChunks_ = 0;
        failedWindowCount_ = 0;
        lastWindowError_.reset();
        droppedBufferCount_ = 0;
        lastBufferError_.reset();
        sampleBuffer_.clear();
        bufferStartIndex_ = 0;
        nextWindowCenterStart_ = 0;
        if (fresh) {
            decoderState_ = std::move(*fresh);
            accumulatedTokens_.clear();
            accumulatedTokenTimestamps_.clear();
            lastWindowRenderedLastWord_.reset();
        }
        source = audioSource_;
    }
    logger_.info("SlidingWindowAsrManager reset for source: " + std::string(toString(source)));
}

void SlidingWindowAsrManager::cancel() {
    // The task reads no further buffer and flushes what it holds; nobody hears of it, since the update
    // stream ends here.
    cancelled_ = true;
    inputBuilder_.finish();
    std::optional<AsyncStream<SlidingWindowTranscriptionUpdate>::Continuation> continuation;
    {
        std::lock_guard lock(updates_->mutex);
        continuation = updates_->continuation;
    }
    if (continuation) continuation->finish();
    logger_.info("SlidingWindowAsrManager cancelled");
}

// Afterwards there is no decoder, so startStreaming throws notInitialized until one is loaded
// again.
void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::shared_ptr<RecognitionTask> task;
    {
        std::lock_guard lock(mutex_);
        task = recognizerTask_;
    }
    // The task may be inside a decode on these models: let it leave before they go.
    if (task) task->done.wait();
    std::shared_ptr<SlidingWindowBatchDecoder> decoder;
    {
        std::lock_guard lock(mutex_);
        decoder = std::move(asrManager_);
    }
    if (decoder) decoder->cleanup();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

// Only modelProcessingFailed, or an error that is not a SlidingWindowAsrError, reaches
// resetDecoderState; every other kind returns after logging. A dropped buffer therefore leaves the
// decoder state as it was, while a failed window rebuilds it.
void SlidingWindowAsrManager::recoverFromError(const std::exception_ptr& error) {
    logger_.warning("Attempting error recovery for: " + describeError(error));
    try {
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& failure) {
        using Kind = SlidingWindowAsrError::Kind;
        switch (failure.kind()) {
            case Kind::streamAlreadyExists:
                logger_.error("Stream already exists - cannot recover automatically");
                return;
            case Kind::audioBufferProcessingFailed:
                logger_.info("Recovering from audio buffer error");
                return;
            case Kind::audioConversionFailed:
                logger_.info("Recovering from audio conversion error");
                return;
            case Kind::modelProcessingFailed:
                logger_.info("Recovering from model processing error - resetting decoder state");
                break;
            case Kind::invalidConfiguration:
                logger_.error("Configuration error cannot be recovered automatically");
                return;
            case Kind::modelsNotLoaded:
                logger_.error("Models not loaded - cannot recover automatically");
                return;
            case Kind::bufferOverflow:
                logger_.info("Buffer overflow handled automatically");
                return;
        }
    } catch (...) {
    }
    resetDecoderState();
}

// Rebuilds only the decoder state; accumulated tokens and transcripts stay, so the next window
// still stitches against them. With no decoder it does nothing.
void SlidingWindowAsrManager::resetDecoderState() {
    std::shared_ptr<SlidingWindowBatchDecoder> decoder;
    {
        std::lock_guard lock(mutex_);
        decoder = asrManager_;
    }
    if (!decoder) return;
    TdtDecoderState state = TdtDecoderState::make(decoder->decoderLayerCount());
    {
        std::lock_guard lock(mutex_);
        decoderState_ = std::move(state);
    }
    logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace vocalith
