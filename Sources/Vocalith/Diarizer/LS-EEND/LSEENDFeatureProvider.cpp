/*
 * Turns streamed audio into LS-EEND model inputs. Audio is resampled if needed and appended to an
 * audio queue. processAudioQueue takes whole audio chunks off that queue, makes log10-mel frames,
 * centres them on a running mean and appends them to a mel queue. emitNextChunk then takes one mel
 * chunk at a time and loads it, with a slice of the decoder mask, into the single LSEENDInput the
 * provider owns. Snapshots copy the queues, the mean, the mask position and a deep copy of the
 * model state, and rollback puts them back. Public methods that touch this shared state take the
 * mutex; the two private helpers expect it to be held already.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"

namespace vocalith {

namespace {

// Returns a copy so it can run inside the constructor's first member initializer. Bad metadata
// then throws before anything is allocated.
LSEENDMetadata checked(const LSEENDMetadata& metadata) {
    metadata.validate();
    // A hop longer than the transform would make the audio queue's context negative and let a release run
    // past the buffer's end.
    if (metadata.hopLength > metadata.nFFT()) {
        throw LSEENDError::initializationFailed("Invalid LS-EEND metadata: hopLength (" + std::to_string(metadata.hopLength) +
                                                ") exceeds the transform length (" + std::to_string(metadata.nFFT()) + ")");
    }
    return metadata;
}

StreamingChunkQueue makeMelQueue(const LSEENDMetadata& m) {
    // Chunks are subsampling·chunkSize frames of nMels floats, and the two context lengths add up
    // to exactly one model input. With chunkSize 10, subsampling 10 and contextSize 7, that is 100
    // + 7 + (7 − 10 + 1 = −2) = 105 = melFrames. validate's rule 2·contextSize + 1 ≥ subsampling
    // keeps that sum from going negative.
    return StreamingChunkQueue(m.subsampling * m.chunkSize, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

StreamingChunkQueue makeAudioQueue(const LSEENDMetadata& m) {
    // The two contexts add nFFT − hop samples, the overhang that lets one chunk give exactly
    // hop-spaced full windows for its frames. With hop 160, nFFT 512, subsampling 10 and chunkSize
    // 10, 16000 + 352 samples give (16352 − 512)/160 + 1 = 100 windows.
    return StreamingChunkQueue(m.samplesPerChunk(), m.nFFT() / 2, m.nFFT() / 2 - m.hopLength, 1);
}

}  // namespace

LSEENDFeatureProvider::Snapshot::Snapshot(LSEENDState state, StreamingChunkQueue melQueue,
                                          StreamingChunkQueue audioQueue, std::vector<float> cmnMean,
                                          std::int64_t cmnCount, std::int64_t decoderMaskEnd)
    : state(std::move(state)), melQueue(std::move(melQueue)), audioQueue(std::move(audioQueue)),
      cmnMean(std::move(cmnMean)), cmnCount(cmnCount), decoderMaskEnd(decoderMaskEnd) {}

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadataIn, std::optional<Snapshot> restoringFrom)
    : melSpectrogram_(std::make_unique<AudioMelSpectrogram>(
          static_cast<int>(checked(metadataIn).sampleRate), static_cast<int>(metadataIn.nMels),
          static_cast<int>(metadataIn.nFFT()), static_cast<int>(metadataIn.hopLength),
          static_cast<int>(metadataIn.winLength), 0.0f, 1, 1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, true)),
      converter_(platform::audio::AudioFormat::floatMono(static_cast<double>(metadataIn.sampleRate))),
      melQueue_(restoringFrom ? std::move(restoringFrom->melQueue) : makeMelQueue(metadataIn)),
      audioQueue_(restoringFrom ? std::move(restoringFrom->audioQueue) : makeAudioQueue(metadataIn)) {
    const LSEENDMetadata& m = metadataIn;
    nMels_ = m.nMels;
    chunkFrames_ = m.chunkSize;
    framesPerAudioChunk_ = m.subsampling * m.chunkSize;
    decoderMask_.assign(static_cast<std::size_t>(m.convDelay), 0.0f);
    decoderMask_.insert(decoderMask_.end(), static_cast<std::size_t>(m.chunkSize), 1.0f);
    // This many samples of silence cover the right mel context, plus convDelay output frames'
    // worth of feature frames, plus half a transform. With hop 160, contextSize 7, convDelay 3,
    // subsampling 10 and nFFT 512, that is 160·(7 + 30) + 256 = 6176.
    flushSampleCount_ = m.hopLength * (m.contextSize + m.convDelay * m.subsampling) + m.nFFT() / 2;
    if (restoringFrom) {
        cmnMean_ = std::move(restoringFrom->cmnMean);
        cmnCount_ = restoringFrom->cmnCount;
        decoderMaskEnd_ = restoringFrom->decoderMaskEnd;
        // The restored state goes to the new input, so the model carries on from the snapshot
        // rather than from zeros.
        input_ = std::make_unique<LSEENDInput>(m, std::move(restoringFrom->state));
    } else {
        cmnMean_.assign(static_cast<std::size_t>(m.nMels), 0.0f);
        input_ = std::make_unique<LSEENDInput>(m, std::nullopt);
    }
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard guard(mutex_);
    return melQueue_.readyChunks();
}

void LSEENDFeatureProvider::appendSamples(std::span<const float> samples) {
    // One non-finite sample would poison the running mean, and with it every feature of the session.
    if (std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
        audioQueue_.append(samples);
        return;
    }
    std::vector<float> finite(samples.begin(), samples.end());
    for (float& value : finite) {
        if (!std::isfinite(value)) value = 0.0f;
    }
    audioQueue_.append(finite);
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::vector<float> converted;
    std::span<const float> toAppend = samples;
    // Resampling happens before the lock is taken, so a converter error leaves the queue untouched
    // and slow conversion does not block other callers.
    if (sampleRate && !samples.empty() && *sampleRate != converter_.targetFormat().sampleRate) {
        converted = converter_.resample(samples, *sampleRate);
        toAppend = converted;
    }
    std::lock_guard guard(mutex_);
    appendSamples(toAppend);
    // Without eager preprocessing, the conversion to features waits until the next emitNextChunk.
    if (eagerPreprocessing) processAudioQueue();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& url) {
    const std::vector<float> samples = converter_.resampleAudioFile(url);
    std::lock_guard guard(mutex_);
    appendSamples(samples);
    processAudioQueue();
    return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::processAudioQueue() {
    // Yields only whole chunks with their context, and nothing while less than one chunk is
    // queued.
    const auto range = audioQueue_.popAllChunks();
    if (!range) return;
    const std::int64_t chunks = (static_cast<std::int64_t>(range->size()) - audioQueue_.contextFloats()) /
                                audioQueue_.chunkFloats();
    const std::int64_t frames = chunks * framesPerAudioChunk_;
    // The spectrogram takes an int frame count, and frames·nMels must also fit an int.
    if (frames > std::numeric_limits<int>::max() / std::max<std::int64_t>(nMels_, 1)) {
        throw LSEENDError::invalidInputSize("Too much audio at once: " + std::to_string(range->size()) + " samples");
    }
    auto result = melSpectrogram_->computeFlatTransposed(*range, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded,
                                                         static_cast<int>(frames));
    std::vector<float>& mel = result.mel;
    const std::size_t bands = static_cast<std::size_t>(nMels_);
    // Extra frames from the spectrogram are cut off by the resize below; too few frames is an
    // error.
    if (static_cast<std::int64_t>(mel.size()) < frames * nMels_) {
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(mel.size()) +
                                            " expected=" + std::to_string(frames * nMels_));
    }
    mel.resize(static_cast<std::size_t>(frames) * bands);
    // Audio loud enough to overflow the power spectrum gives no finite logarithm; one such frame would
    // leave the running mean non-finite, and with it every later feature of the session.
    const float loudest = std::log10(std::numeric_limits<float>::max());
    for (float& value : mel) {
        // Multiplying by log10Scale (log10 e) rescales a natural logarithm to base 10. A
        // non-finite value is replaced by log10 of the largest float, about 38.5.
        value *= log10Scale;
        if (!std::isfinite(value)) value = loudest;
    }
    // Each frame is centred on the mean of every frame of the session up to and including itself.
    for (std::int64_t f = 0; f < frames; ++f) {
        ++cmnCount_;
        const float count = static_cast<float>(cmnCount_);
        float* frame = mel.data() + static_cast<std::size_t>(f) * bands;
        for (std::size_t b = 0; b < bands; ++b) {
            cmnMean_[b] += (frame[b] - cmnMean_[b]) / count;
            frame[b] -= cmnMean_[b];
        }
    }
    melQueue_.append(mel);
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard guard(mutex_);
    audioQueue_.append(flushSampleCount_, 0.0f);
    const std::int64_t chunk = audioQueue_.chunkFloats();
    // Pads the unread samples beyond the context up to a whole chunk, so popAllChunks releases
    // them. With chunk 16000, context 352 and 20000 unread, rest is 3648 and 12352 zeros are
    // added, giving 32352 = 2 chunks + context.
    const std::int64_t rest = std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunk;
    if (rest > 0) audioQueue_.append(chunk - rest, 0.0f);
    // Without flush, the padded audio becomes features on the next emitNextChunk.
    if (flush) processAudioQueue();
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard guard(mutex_);
    processAudioQueue();
    const auto features = melQueue_.popNextChunk();
    if (!features) return nullptr;
    const std::int64_t maskCount = static_cast<std::int64_t>(decoderMask_.size());
    // The mask window slides forward one chunk per call and stops at the mask's end. With
    // convDelay 3 and chunkSize 10 (mask of 13), the first call takes [0, 10): 3 zeros, warm-up 3.
    // Every later call takes [3, 13): all ones, warm-up 0.
    const std::int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
    decoderMaskEnd_ = end;
    const std::int64_t warmup = std::min(chunkFrames_, maskCount - end);
    const std::span<const float> mask(decoderMask_.data() + (end - chunkFrames_), static_cast<std::size_t>(chunkFrames_));
    // The warm-up passed here always equals the zeros in the slice, so loadInputs need not count
    // them.
    input_->loadInputs(*features, mask, warmup);
    return input_.get();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard guard(mutex_);
    // The state is deep-copied because prediction writes the new state over the input's arrays in
    // place; the queues and mean are copied by value.
    return Snapshot(input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_);
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard guard(mutex_);
    // With keepingState, the model's state stays as it is and only the queues, the mean and the
    // mask position rewind.
    if (!keepingState) input_->setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(mutex_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    // Rewinding the mask makes the next chunk warm up again as at session start.
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_->resetState();
}

StreamingChunkQueue LSEENDFeatureProvider::melQueue() const {
    std::lock_guard guard(mutex_);
    return melQueue_;
}

StreamingChunkQueue LSEENDFeatureProvider::audioQueue() const {
    std::lock_guard guard(mutex_);
    return audioQueue_;
}

}  // namespace vocalith
