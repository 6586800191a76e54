/*
 * Runs streaming LS-EEND diarization. Audio goes into the feature provider (`session_`), and flush
 * pulls each ready chunk, runs the model on it and appends the output rows to the timeline.
 * install swaps the model, provider and timeline together, then restarts the session. The
 * whole-recording calls reset the session and timeline first, and finalizing feeds silence for the
 * right context before the last flush. A chunk whose prediction failed is kept in retryChunk_ and
 * run first next time. Enrollment snapshots the provider and timeline and rolls both back when it
 * fails or finds no slot.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"

namespace vocalith {

namespace {

// Only the base settings survive install: configFor replaces the slot count and frame duration
// with the model's.
DiarizerTimelineConfig defaultTimelineConfig() { return DiarizerTimelineConfig::defaults(1, 0.1f); }

}  // namespace

// No model or provider is installed, so the calls that need `session_` throw notInitialized.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig ? *timelineConfig : defaultTimelineConfig()) {
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig ? *timelineConfig : defaultTimelineConfig()) {
    install(std::move(model), timelineConfig_);
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt, platform::ml::ComputeUnits::cpuOnly),
                     std::move(timelineConfig)) {}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) { install(std::move(model), timelineConfig_); }

// The progress handler is accepted but unused.
void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                platform::ml::ComputeUnits computeUnits, const DownloadProgressHandler& /*progressHandler*/) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits));
}

DiarizerTimelineConfig LSEENDDiarizer::configFor(const LSEENDModel& model, const DiarizerTimelineConfig& base) const {
    DiarizerTimelineConfig config = base;
    config.numSpeakers = model.metadata().maxSpeakers;
    config.frameDurationSeconds = model.metadata().frameDurationSeconds;
    return config;
}

void LSEENDDiarizer::install(std::shared_ptr<LSEENDModel> model, const DiarizerTimelineConfig& base) {
    if (!model) throw LSEENDError::initializationFailed("No LS-EEND model to install");
    // Everything that can fail happens before the diarizer changes.
    auto provider = std::make_shared<LSEENDFeatureProvider>(model->metadata());
    const DiarizerTimelineConfig config = configFor(*model, base);
    auto timeline = std::make_shared<DiarizerTimeline>(config);

    const LSEENDMetadata& metadata = model->metadata();
    timelineConfig_ = config;
    model_ = std::move(model);
    session_ = std::move(provider);
    timeline_ = std::move(timeline);
    targetSampleRate_ = metadata.sampleRate;
    // The inverse of the frame duration; for example, 0.1 s frames give 10 Hz.
    modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
    numSpeakers_ = metadata.maxSpeakers;
    isAvailable_ = true;
    // Also clears retryChunk_, which points into the provider input of the previous session.
    restartSession();
}

void LSEENDDiarizer::setTimeline(std::shared_ptr<DiarizerTimeline> timeline) {
    // A null timeline is ignored, so timeline_ is never left null by this call.
    if (timeline) timeline_ = std::move(timeline);
}

void LSEENDDiarizer::restartSession() noexcept {
    if (session_) {
        try {
            session_->reset();
        } catch (...) {
            // Only the mutex can fail here, and a reset that cannot lock has nothing else to undo.
        }
    }
    framesFedToModel_ = 0;
    finalized_ = false;
    // The retry chunk lives in the provider's input, so it cannot outlive a reset of the provider.
    retryChunk_ = nullptr;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(bool recordFrames, const ProgressCallback& progressCallback) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    const LSEENDMetadata& metadata = model_->metadata();
    const std::int64_t samplesPerChunk = metadata.samplesPerChunk();
    // The pending retry chunk counts as ready, so progress totals include it.
    const std::int64_t ready = session_->readyChunks() + (retryChunk_ ? 1 : 0);
    const std::int64_t total = ready * samplesPerChunk;
    std::vector<float> collected;
    // The reserve is capped at 4096 chunks' worth of rows, so a long backlog does not allocate its
    // whole size up front.
    collected.reserve(static_cast<std::size_t>(std::min<std::int64_t>(ready, 4096) * metadata.maxSpeakers * metadata.chunkSize));
    // A retry chunk is taken before any new chunk, and std::exchange clears it so a successful
    // rerun is not repeated.
    auto nextChunk = [&] { return retryChunk_ ? std::exchange(retryChunk_, nullptr) : session_->emitNextChunk(); };

    std::int64_t chunks = 0;
    try {
        while (LSEENDInput* chunk = nextChunk()) {
            if (recordFrames) {
                // Warm-up is the part of this chunk that still falls within convDelay frames of
                // the restart. For example, with convDelay 12 and chunkSize 10, three chunks get
                // 10, 2 and 0 warm-up frames. Without recordFrames, the chunk's warm-up and the
                // frame count are left unchanged.
                chunk->warmupFrames =
                    std::max<std::int64_t>(0, std::min(metadata.chunkSize, metadata.convDelay - framesFedToModel_));
                framesFedToModel_ += metadata.chunkSize;
            }
            std::vector<float> rows;
            try {
                rows = model_->predict(*chunk);
            } catch (...) {
                // A failed prediction leaves the model state as it was, and the chunk's features stay in the
                // input: the next call runs it first, so no frame after it moves up to fill its place.
                if (recordFrames) {
                    framesFedToModel_ -= metadata.chunkSize;
                    // Only recorded runs keep the chunk for retry. In an enrollment run,
                    // enrollSpeaker's rollback restores the queue instead.
                    retryChunk_ = chunk;
                }
                throw;
            }
            collected.insert(collected.end(), rows.begin(), rows.end());
            ++chunks;
            if (progressCallback) progressCallback(chunks * samplesPerChunk, total, chunks);
        }
    } catch (...) {
        // The model state has already moved past the chunks that succeeded: their frames go to the
        // timeline, or every later frame would land one run of chunks too early.
        if (!collected.empty()) {
            try {
                timeline_->addPredictions(collected, {});
            } catch (...) {
                logger_.error("Could not keep the frames computed before a failed chunk");
            }
        }
        throw;
    }
    // When no chunk was ready, the timeline is untouched and no update is returned.
    if (collected.empty()) return std::nullopt;
    return timeline_->addPredictions(collected, {});
}

void LSEENDDiarizer::flush(bool recordFrames, bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    if (!session_) throw LSEENDError::notInitialized();
    // The silence drain comes first so the last chunk, which waits for right context, is released
    // by the flush.
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
    flush(recordFrames, progressCallback);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Empty input returns before the installation check.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return flush(true, ProgressCallback{}); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

void LSEENDDiarizer::startWholeRecording(std::optional<bool> keepingEnrolledSpeakers) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    // Without a say, speakers are kept only when they can have come from enrollment alone.
    const bool keep = keepingEnrolledSpeakers ? *keepingEnrolledSpeakers : !timeline_->hasSegments();
    // The model state goes too, whatever `keep` says: a whole recording starts from a fresh stream.
    restartSession();
    timeline_->reset(keep);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) {
    startWholeRecording(keepingEnrolledSpeakers);
    addAudio(samples, sourceSampleRate);
    flush(true, finalizeOnCompletion, progressCallback);
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processCompleteFile(const std::filesystem::path& audioFileURL,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    startWholeRecording(keepingEnrolledSpeakers);
    // session_ is known to exist here because startWholeRecording threw otherwise.
    session_->enqueueAudioFile(audioFileURL);
    flush(true, finalizeOnCompletion, progressCallback);
    return timeline_;
}

void LSEENDDiarizer::reset() noexcept {
    restartSession();
    try {
        // A timeline failure is logged and not thrown, which keeps reset noexcept.
        timeline_->reset(false);
    } catch (...) {
        logger_.error("Could not reset the timeline");
    }
}

// The timeline and its config are kept, so results stay readable after cleanup.
void LSEENDDiarizer::cleanup() noexcept {
    restartSession();
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    // A second call after finalizing does no work. restartSession clears the flag for a new
    // stream.
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    session_->drainRightContextWithSilence(true);
    auto update = flush(true, ProgressCallback{});
    timeline_->finalize();
    finalized_ = true;
    return update;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> named,
                                                               bool overwritingAssignedSpeakerName) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    // A chunk left by a failed prediction belongs to the session before the enrollment, and a snapshot
    // could not hold it: it is run first.
    if (retryChunk_) flush(true, ProgressCallback{});
    auto providerSnapshot = session_->takeSnapshot();
    const auto timelineSnapshot = timeline_->takeSnapshot();
    const std::int64_t savedFramesFed = framesFedToModel_;
    if (timeline_->hasSegments()) {
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
    }

    // Puts back the provider, the timeline and the frame count as they were before the enrollment.
    auto restore = [&] {
        session_->rollback(std::move(providerSnapshot), false);
        timeline_->rollback(timelineSnapshot, false);
        framesFedToModel_ = savedFramesFed;
        retryChunk_ = nullptr;  // its features are back in the restored queue
    };

    std::optional<DiarizerTimelineUpdate> update;
    std::set<std::int64_t> taken;
    try {
        // Audio buffered before the enrollment belongs to the timeline, not to the enrolled voice.
        session_->drainRightContextWithSilence(true);
        flush(true, ProgressCallback{});

        // With a name, only slots that already have a name count as taken. Without one, every
        // existing slot does.
        for (const auto& [slot, speaker] : timeline_->speakers()) {
            if (!named || speaker->name()) taken.insert(slot);
        }
        session_->enqueueAudio(samples, sourceSampleRate, false);
        session_->drainRightContextWithSilence(true);
        // The enrollment voice runs without recording frames, so it adds no warm-up count.
        update = flush(false, ProgressCallback{});
    } catch (...) {
        // A failed enrollment must not leave its voice in the model state or its frames in the timeline.
        restore();
        throw;
    }

    if (!update || update->finalizedSegments.empty()) {
        restore();
        return nullptr;
    }

    // Slots in the order the segments name them, walked in slot order; only slots that spoke compete.
    std::map<std::int64_t, double> scores;
    // A segment's weight is its activity times its length, and non-finite weights are skipped.
    // Finalized and tentative segments add to the same totals.
    auto score = [&](const std::vector<DiarizerSegment>& segments) {
        for (const auto& segment : segments) {
            const double weight = static_cast<double>(segment.activity) * static_cast<double>(segment.length());
            if (!std::isfinite(weight)) continue;
            scores[segment.speakerIndex] += weight;
        }
    };
    score(update->finalizedSegments);
    score(update->tentativeSegments);
    std::optional<std::int64_t> best;
    double bestScore = 0;
    // A free slot beats a taken one whatever the scores. Between slots of the same kind, only a
    // strictly higher score wins, so ties keep the lower slot. For example, a taken slot 0 scoring
    // 5 loses to a free slot 1 scoring 2.
    for (const auto& [slot, value] : scores) {
        if (!best) {
            best = slot;
            bestScore = value;
            continue;
        }
        const bool free = !taken.count(slot), bestFree = !taken.count(*best);
        if ((free && !bestFree) || (free == bestFree && value > bestScore)) {
            best = slot;
            bestScore = value;
        }
    }
    if (!best) {
        restore();
        return nullptr;
    }

    // The slot is written only when overwriting is allowed, no name is given, or the chosen slot
    // is free.
    if (overwritingAssignedSpeakerName || !named || !taken.count(*best)) {
        // Without a name, a known speaker at the slot keeps theirs: a missing name is no reason to forget it.
        std::optional<std::string> name = named;
        if (!name) {
            const auto speakers = timeline_->speakers();
            if (const auto found = speakers.find(*best); found != speakers.end()) name = found->second->name();
        }
        if (auto speaker = timeline_->upsertSpeaker(name, *best)) {
            // The timeline keeps its speakers but drops the enrollment frames. The zero frame
            // count makes the next chunks count warm-up again, although the provider is not
            // restarted.
            timeline_->reset(true);
            framesFedToModel_ = 0;
            return speaker;
        }
    }
    // Reached when upsertSpeaker gives nothing, or when a named enrollment picks a taken slot
    // without leave to overwrite it.
    restore();
    return nullptr;
}

}  // namespace vocalith
