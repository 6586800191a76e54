/*
 * Adds two operations to the streaming Sortformer diarizer: processing a whole recording and
 * enrolling a voice. Whole-recording processing takes the changing lock and optionally starts from
 * a fresh streaming state. It then feeds every SortformerFeatureLoader chunk through
 * runChunkLocked, collects the confirmed probabilities and rebuilds the shared timeline. Enrolment
 * streams a voice sample through the normal chunk path so that it enters the FIFO and speaker
 * cache. It names the speaker slot with the most speech, then resets the timeline and mel stream
 * so the sample's frames do not stay in the session.
 */
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>

#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

// Marks the calling thread as the one inside the progress callback while it lives.
class CallbackScope {
public:
    // callbackThread_ holds the id of the thread running the callback only while the scope lives.
    // The destructor restores the empty id even when the callback throws.
    explicit CallbackScope(std::atomic<std::thread::id>& thread) : thread_(thread) { thread_ = std::this_thread::get_id(); }
    ~CallbackScope() { thread_ = std::thread::id(); }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    std::atomic<std::thread::id>& thread_;
};

std::string who(const std::optional<std::string>& name) { return name ? "named '" + *name + "'" : "(no name)"; }

}  // namespace

// MARK: - Whole recording

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
    const auto normalized = normalizeSamples(samples, sourceSampleRate);
    // Samples are resampled to 16 kHz first and then processed under the lock.
    return processCompleteInternal(normalized, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteFile(const std::filesystem::path& audioFileURL,
                                                                          std::optional<bool> keepingEnrolledSpeakers,
                                                                          bool finalizeOnCompletion,
                                                                          const ProgressCallback& progressCallback) {
    const auto samples = AudioConverter(static_cast<double>(config_.sampleRate), false).resampleAudioFile(audioFileURL);
    return processCompleteInternal(samples, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteInternal(
    const std::vector<float>& samples, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const ProgressCallback& progressCallback) {
    // The lock is held for every chunk and also during each progress callback.
    const auto guard = lockForChanging();
    if (!models_) throw SortformerError::notInitialized();
    // Enrolled voices stay only when nothing was streamed since the last reset or enrolment.
    const bool keep = keepingEnrolledSpeakers ? *keepingEnrolledSpeakers
                                              : realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0;
    // Dropping the enrolled voices means starting from a new streaming state. resetBuffersLocked
    // then gets the same keep decision.
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffersLocked(keep);

    const std::int64_t N = config_.numSpeakers;
    const std::int64_t S = config_.subsamplingFactor;
    const auto total = static_cast<std::int64_t>(samples.size());
    SortformerFeatureLoader loader(config_, samples);
    std::vector<float> confirmed;
    std::vector<float> tentative;
    // Rows are values divided by N. For example, 400 probabilities with N = 4 are 100 frames.
    const auto publish = [&](bool isComplete) {
        numFramesProcessed_ = static_cast<std::int64_t>(confirmed.size() + tentative.size()) / N;
        timeline_->rebuild(confirmed, tentative, keep, isComplete);
    };
    try {
        std::int64_t chunksRun = 0;
        while (auto chunk = loader.next()) {
            // The left offset in mel frames is rounded to the nearest diarization frame, so 12
            // gives 2 and 11 gives 1. The right offset is rounded up, so 9 gives 2.
            const std::int64_t leftContext = (chunk->leftOffset + S / 2) / S;
            const std::int64_t rightContext = (chunk->rightOffset + S - 1) / S;
            auto update = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, leftContext, rightContext);
            // Confirmed frames accumulate, while the tentative frames are replaced by those of the
            // latest chunk.
            confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
            tentative = std::move(update.tentative);
            ++diarizerChunkIndex_;
            ++chunksRun;
            if (progressCallback) {
                // Progress is estimated from the chunk count. At the defaults each chunk stands
                // for 6 * 8 * 160 = 7680 samples, and the estimate is capped at the total.
                const std::int64_t processed = diarizerChunkIndex_ * config_.coreFrames() * config_.melStride;
                const CallbackScope scope(callbackThread_);
                progressCallback(std::min(total, processed), total, chunksRun);
            }
        }
    } catch (...) {
        // The state has taken in every chunk that ran; the timeline shows the same frames.
        publish(false);
        throw;
    }
    // The frame count is kept before the debug output and the final publish.
    numFramesProcessed_ = static_cast<std::int64_t>(confirmed.size() + tentative.size()) / N;
    if (config_.debugMode) {
        std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_
                  << ", totalProbs=" << confirmed.size() + tentative.size() << ", totalFrames=" << numFramesProcessed_
                  << std::endl;
    }
    // The timeline is marked complete only when finalizeOnCompletion asks for it.
    publish(finalizeOnCompletion);
    return timeline_;
}

// MARK: - Enrolment

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> named,
                                                                   bool overwritingAssignedSpeakerName) {
    // Empty input returns before the lock is taken or any state changes.
    if (samples.empty()) {
        logger_.warning("Failed to enroll speaker " + who(named) + " because no speech detected");
        return nullptr;
    }
    const auto normalized = normalizeSamples(samples, sourceSampleRate);
    return enrollSpeakerInternal(normalized, named, overwritingAssignedSpeakerName);
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeakerInternal(const std::vector<float>& samples,
                                                                           const std::optional<std::string>& named,
                                                                           bool overwritingAssignedSpeakerName) {
    const auto guard = lockForChanging();
    if (!models_) throw SortformerError::notInitialized();
    // The timeline is reset whether or not it has segments. The warning only reports the loss.
    if (timeline_->hasSegments()) {
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    timeline_->reset(true);
    std::set<std::int64_t> kept;
    // The speakers still listed after the reset are the remembered ones; only they survive
    // keepRemembered.
    for (const auto& [index, speaker] : timeline_->speakers()) kept.insert(index);
    const auto keepRemembered = [&] {
        timeline_->resetKeepingSpeakersWhere([&](const DiarizerSpeaker& speaker) { return kept.count(speaker.index()) > 0; });
    };
    // finish clears the mel stream and the chunk and frame counters, so the next stream starts at
    // frame zero.
    const auto finish = [&] {
        resetMelStreamLocked();
        diarizerChunkIndex_ = 0;
        numFramesProcessed_ = 0;
    };

    // The voice joins the speaker memory: the FIFO and cache are not reset.
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    realSamplesReceived_ = static_cast<std::int64_t>(samples.size());
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    // The tail of the sample is padded so that its last frames can still form chunks.
    padAndEmitRemainingMelLocked();

    std::map<std::int64_t, std::int64_t> speechFrames;
    bool ran = false;
    try {
        std::optional<DiarizerTimelineUpdate> last;
        while (auto result = makeStreamingChunkLocked()) {
            last = deliverLocked(*result);
            for (const auto& segment : last->finalizedSegments) {
                // Each finalized segment adds its length in frames to its speaker's total.
                speechFrames[segment.speakerIndex] += segment.endFrame - segment.startFrame;
            }
            ran = true;
        }
        // Only the last update's tentative segments are counted, because each update brings its
        // own tentative set.
        if (last) {
            for (const auto& segment : last->tentativeSegments) {
                speechFrames[segment.speakerIndex] += segment.endFrame - segment.startFrame;
            }
        }
    } catch (...) {
        // The chunks that ran before the failure reached the timeline; the voice sample does not belong to
        // the session, so its frames go again, as they do after a successful enrolment.
        keepRemembered();
        finish();
        throw;
    }

    // No chunk ran, so the sample was too short. At the defaults the minimum is 0.08 * (6 + 7) =
    // 1.04 s.
    if (!ran) {
        const double minimum = static_cast<double>(config_.frameDurationSeconds()) *
                               static_cast<double>(config_.chunkLen + config_.chunkRightContext);
        logger_.warning("Failed to enroll speaker " + who(named) + ": not enough audio was provided. " +
                        "Please provide at least " + StringUtils::fixed(minimum, 2) + " seconds of speech.");
        finish();
        return nullptr;
    }

    std::shared_ptr<DiarizerSpeaker> enrolled;
    std::optional<std::int64_t> chosen;
    std::int64_t most = 0;
    // The comparison is strict and the map is ordered by index, so a tie goes to the lower index,
    // and a speaker with zero frames is never chosen.
    for (const auto& [index, frames] : speechFrames) {
        if (frames > most) {
            most = frames;
            chosen = index;
        }
    }
    if (!chosen) {
        logger_.warning("Failed to enroll speaker " + who(named) + " because no speech detected");
    } else {
        const std::int64_t u = *chosen;
        const auto speakers = timeline_->speakers();
        const auto existing = speakers.find(u);
        const auto oldName = existing != speakers.end() ? existing->second->name() : std::nullopt;
        // The existing speaker is returned unchanged, without an upsert.
        if (oldName && !named) {
            // A voice without a name is no reason to forget the name its slot already has.
            enrolled = existing->second;
        } else {
            // A named voice that lands on a slot with a different name aborts here, and only the
            // remembered speakers are restored.
            if (oldName && !overwritingAssignedSpeakerName) {
                logger_.warning("Failed to enroll speaker " + who(named) + ": diarizer matched existing speaker '" +
                                *oldName + "' " + "at index " + std::to_string(u) +
                                " and overwritingAssignedSpeakerName=false");
                keepRemembered();
                finish();
                return nullptr;
            }
            if (oldName) {
                logger_.warning("Newly-enrolled speaker " + who(named) + " will overwrite the old one named " + *oldName +
                                " at index " + std::to_string(u));
            }
            // The slot joins the kept set only when upsertSpeaker returns a speaker, so only then
            // does it survive keepRemembered.
            enrolled = timeline_->upsertSpeaker(named, u);
            if (enrolled) kept.insert(u);
        }
    }
    // Speakers that appeared only while the enrolment sample ran are dropped here.
    keepRemembered();
    logger_.info("Enrolled speaker " + who(named) + " with " + std::to_string(samples.size()) + " samples (" +
                 StringUtils::fixed(static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate), 1) +
                 "s), spkcache=" + std::to_string(state_.spkcacheLength) + ", fifo=" + std::to_string(state_.fifoLength));
    // The counters are cleared after the log line, which reports the cache and FIFO sizes the
    // sample left behind.
    finish();
    return enrolled;
}

}  // namespace vocalith
