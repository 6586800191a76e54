/*
 * Cuts one source's queued 16 kHz audio into utterances. append() stamps and queues pieces under
 * lock_, and advance() drains them into 1600-sample frames for feed(), stopping at the first
 * final. feed() holds the state: quiet frames fill a preroll, a loud frame opens an utterance, and
 * quiet or length closes it. After partial or final the loop reads the utterance, then calls
 * markPartial() or endUtterance().
 */
#include "QuilletEngine/LiveTrack.hpp"

#include <algorithm>
#include <cmath>

namespace quillet {

void LiveTrack::append(std::span<const float> samples, std::chrono::system_clock::time_point capturedAt,
                       std::chrono::system_clock::time_point startedAt) {
    if (samples.empty()) return;
    const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(capturedAt - startedAt).count();
    // At 16 samples per ms, a piece starts size/16 ms before its last sample: 1600 samples
    // captured at 5000 ms start at 4900. The start is never before 0.
    const std::int64_t startMs = std::max<std::int64_t>(t - static_cast<std::int64_t>(samples.size() / 16), 0);
    Piece piece{{samples.begin(), samples.end()}, startMs};
    std::lock_guard guard(lock_);
    pending_.push_back(std::move(piece));
}

LiveTrack::Step LiveTrack::advance() {
    std::deque<Piece> pieces;
    {
        std::lock_guard guard(lock_);
        // Swapped out so the capturer can keep appending while frames are segmented without the
        // lock.
        pieces.swap(pending_);
    }
    while (!pieces.empty()) {
        Piece& piece = pieces.front();
        if (frame_.empty()) frameMs_ = piece.startMs;
        std::size_t consumed = 0;
        while (consumed < piece.samples.size()) {
            const std::size_t take = std::min(frameSamples - frame_.size(), piece.samples.size() - consumed);
            frame_.insert(frame_.end(), piece.samples.begin() + static_cast<std::ptrdiff_t>(consumed),
                          piece.samples.begin() + static_cast<std::ptrdiff_t>(consumed + take));
            consumed += take;
            // A part-filled frame stays in frame_ and keeps its first piece's time until later
            // samples fill it.
            if (frame_.size() < frameSamples) break;
            const Step step = feed(frame_, frameMs_);
            frame_.clear();
            frameMs_ = piece.startMs + static_cast<std::int64_t>(consumed / 16);
            if (step == Step::final) {
                // What this pass did not segment goes back in front of anything queued meanwhile.
                if (consumed < piece.samples.size()) {
                    piece.samples.erase(piece.samples.begin(), piece.samples.begin() + static_cast<std::ptrdiff_t>(consumed));
                    piece.startMs = frameMs_;
                } else {
                    pieces.pop_front();
                }
                std::lock_guard guard(lock_);
                // Pushed in reverse so the pieces keep their order.
                for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) pending_.push_front(std::move(*it));
                return Step::final;
            }
        }
        pieces.pop_front();
    }
    if (!id_) return Step::idle;
    // A partial is due once the utterance has grown by 12 800 samples (800 ms) since
    // markPartial().
    return utterance_.size() >= lastPartialSamples_ + partialEvery ? Step::partial : Step::idle;
}

LiveTrack::Step LiveTrack::feed(std::span<const float> frame, std::int64_t atMs) {
    float sum = 0;
    for (const float x : frame) sum += x * x;
    const float rms = std::sqrt(sum / static_cast<float>(frame.size()));
    const bool quiet = !(rms >= threshold_);  // a NaN level is quiet

    if (id_) {
        utterance_.insert(utterance_.end(), frame.begin(), frame.end());
        if (quiet) {
            // Each frame is 100 ms, so seven quiet frames in a row close the utterance. A loud
            // frame restarts the count.
            quietMs_ += 100;
            if (quietMs_ >= endAfterQuietMs) return Step::final;
        } else {
            quietMs_ = 0;
        }
        return utterance_.size() >= maxUtteranceSamples ? Step::final : Step::idle;
    }
    if (quiet) {
        preroll_.insert(preroll_.end(), frame.begin(), frame.end());
        if (preroll_.size() > prerollSamples) {
            preroll_.erase(preroll_.begin(), preroll_.end() - static_cast<std::ptrdiff_t>(prerollSamples));
        }
        return Step::idle;
    }
    ++count_;
    id_ = prefix_ + std::to_string(count_);
    // The time backs off by the preroll: a loud frame at 2000 ms after 4800 preroll samples starts
    // at 1700. count_ is never reset, so ids keep rising.
    startMs_ = std::max<std::int64_t>(atMs - static_cast<std::int64_t>(preroll_.size() / 16), 0);
    utterance_ = std::move(preroll_);
    preroll_.clear();
    utterance_.insert(utterance_.end(), frame.begin(), frame.end());
    quietMs_ = 0;
    lastPartialSamples_ = 0;
    return Step::idle;
}

void LiveTrack::endUtterance() {
    id_.reset();
    utterance_.clear();
    quietMs_ = 0;
    lastPartialSamples_ = 0;
}

}  // namespace quillet
