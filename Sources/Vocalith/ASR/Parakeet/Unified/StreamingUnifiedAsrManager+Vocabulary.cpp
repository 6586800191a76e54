/*
 * Cuts the decoded tokens into segments for vocabulary rescoring and keeps the audio those
 * segments need. Once the retained vocabulary audio covers vocabSegmentSeconds_, or when forced,
 * maybeRescoreSegment takes the pending timings before the last word start. It rescores their text
 * against that audio, commits the result to rescoredTranscript_, and then drops audio up to a
 * pre-roll before the next pending token. vocabAudioGlobalStart_ is the global sample index of
 * vocabAudio_'s first sample, so every removal goes through dropVocabAudio to keep the two in
 * step.
 */
#include <algorithm>
#include <cmath>

#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"

namespace vocalith {

void StreamingUnifiedAsrManager::configureVocabularyBoosting(
    const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
    std::optional<VocabularyRescorer::Config> config) {
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? std::move(config) : VocabularyBoostingSession::itnDefaultConfig());
    queue_.sync([&] {
        vocabularyBoosting_ = std::move(session);
        vocabAudio_.clear();
        // Starts vocabulary audio one past the last retained sample, which is where the next
        // appended samples land.
        vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<int64_t>(samples_.size());
        // transcriptCache_ grows only while no session is set, so after the first configuration
        // this appends nothing.
        rescoredTranscript_ += transcriptCache_;
        transcriptCache_.clear();
        logger_.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) +
                     " terms");
    });
}

std::optional<std::size_t> StreamingUnifiedAsrManager::vocabSegmentCut(
    const std::vector<TokenTiming>& timings, bool force) {
    if (timings.empty()) return std::nullopt;
    if (force) return timings.size();
    // Scans from the last index down to 1 and never returns 0. Example: " he", "llo", " wor", "ld"
    // gives a cut of 2.
    for (std::size_t index = timings.size(); index-- > 1;) {
        if (timings[index].token.starts_with(" ")) return index;
    }
    return std::nullopt;
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentLocalTimings(
    const std::vector<TokenTiming>& timings, double segmentStartSeconds) {
    std::vector<TokenTiming> local;
    for (TokenTiming timing : timings) {
        // A timing that starts before the retained audio is left out; the caller detects this by
        // comparing counts.
        if (timing.startTime < segmentStartSeconds) continue;
        timing.startTime -= segmentStartSeconds;
        timing.endTime = std::max(0.0, timing.endTime - segmentStartSeconds);
        local.push_back(std::move(timing));
    }
    return local;
}

void StreamingUnifiedAsrManager::dropVocabAudio(int64_t count) {
    if (count <= 0) return;
    // Clamps to the buffer and advances the global start by exactly the number of samples removed.
    const auto dropped = std::min<std::size_t>(static_cast<std::size_t>(count), vocabAudio_.size());
    vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + static_cast<std::ptrdiff_t>(dropped));
    vocabAudioGlobalStart_ += static_cast<int64_t>(dropped);
}

void StreamingUnifiedAsrManager::maybeRescoreSegment(bool force) {
    if (!vocabularyBoosting_) return;
    const auto retained = static_cast<int64_t>(vocabAudio_.size());
    if (vocabTimings_.empty()) {
        // Nothing to rescore yet: keep only what the next token's segment could need.
        dropVocabAudio(retained - config_.windowSamples());
        return;
    }
    // Example: at 16000 Hz a 15 s segment needs 240000 retained samples.
    const double segmentSamples = static_cast<double>(config_.sampleRate) * vocabSegmentSeconds_;
    if (!force && static_cast<double>(retained) < segmentSamples) return;
    const auto cut = vocabSegmentCut(vocabTimings_, force);
    if (!cut) return;

    const std::vector<TokenTiming> segment(vocabTimings_.begin(),
                                           vocabTimings_.begin() + static_cast<std::ptrdiff_t>(*cut));
    std::string segmentText;
    for (const TokenTiming& timing : segment) segmentText += timing.token;
    // Converts the buffer's global start to seconds, the same clock the timings use.
    const double segmentStart =
        static_cast<double>(vocabAudioGlobalStart_) / static_cast<double>(config_.sampleRate);
    const std::vector<TokenTiming> local = segmentLocalTimings(segment, segmentStart);

    std::string newText = segmentText;
    // A segment reaching back before the retained audio cannot be checked against it.
    if (local.size() == segment.size()) {
        if (const auto output = vocabularyBoosting_->rescore(segmentText, local, vocabAudio_)) {
            // The session may hand the segment's own leading space back: one space separates it, not two.
            newText =
                (segmentText.starts_with(" ") ? " " : "") + Tokenizer::trimmingSpaceSeparators(output->text);
        }
    }
    // The segment is committed and its timings removed whether or not rescoring ran or returned
    // text.
    rescoredTranscript_ += newText;
    vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(*cut));

    if (vocabTimings_.empty()) {
        dropVocabAudio(static_cast<int64_t>(vocabAudio_.size()));
    } else {
        // Example: if the next token starts at 20.5 s with a 1 s pre-roll at 16000 Hz, audio is
        // kept from sample 312000. The guards keep the cast in range and only ever drop forward.
        const double keepFrom = std::trunc((vocabTimings_.front().startTime - vocabPreRollSeconds_) *
                                           static_cast<double>(config_.sampleRate));
        if (std::isfinite(keepFrom) && keepFrom < 9.0e18 &&
            static_cast<double>(vocabAudioGlobalStart_) < keepFrom) {
            dropVocabAudio(std::min<int64_t>(static_cast<int64_t>(vocabAudio_.size()),
                                             static_cast<int64_t>(keepFrom) - vocabAudioGlobalStart_));
        }
    }
    // An unchanged segment moves from the pending tokens to the committed text without changing
    // the joined transcript, so no callback is needed.
    if (newText != segmentText) notifyPartial();
}

}  // namespace vocalith
