/*
 * Computes diarization error rate by marking reference and hypothesis speakers on a shared frame
 * grid, counting the frames each hypothesis and reference pair share, and mapping hypothesis
 * labels one-to-one onto reference labels with a Hungarian assignment that maximises shared
 * frames. Frames inside the collar around reference boundaries are then skipped, and each
 * remaining frame adds to miss, false alarm and confusion counts. The counts are turned into
 * seconds by multiplying by frameStep. Labels are numbered in first-seen order, and each grid is a
 * frame-major byte array.
 */
#include "Vocalith/Diarizer/Core/DiarizationDER.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "Vocalith/Diarizer/HungarianAssignment.hpp"
#include "Vocalith/Shared/DiarizerError.hpp"

namespace vocalith {
namespace {

struct Labels {
    std::vector<std::string> names;
    std::vector<int> ofSegment;  // label index of every segment
};

Labels numberLabels(const std::vector<DERSpeakerSegment>& segments) {
    Labels labels;
    std::unordered_map<std::string, int> index;
    labels.ofSegment.reserve(segments.size());
    for (const auto& segment : segments) {
        // try_emplace keeps the first index of a repeated name; speakers A, B, A give names [A, B]
        // and ofSegment [0, 1, 0].
        const auto [found, inserted] = index.try_emplace(segment.speaker, static_cast<int>(labels.names.size()));
        if (inserted) labels.names.push_back(segment.speaker);
        labels.ofSegment.push_back(found->second);
    }
    return labels;
}

bool isMarkable(const DERSpeakerSegment& segment) {
    // NaN or infinite bounds, zero-length segments and reversed segments mark nothing.
    return std::isfinite(segment.start) && std::isfinite(segment.end) && segment.start < segment.end;
}

// A frame index from a real position, clamped to [0, numFrames] before the cast.
size_t frameIndex(double position, size_t numFrames) {
    // The negated test sends negative positions and NaN to frame 0.
    if (!(position > 0)) return 0;
    if (position >= static_cast<double>(numFrames)) return numFrames;
    return static_cast<size_t>(position);
}

// Frame-major grid: entry frame * speakers + speaker. Start and end round to the nearest frame, halves down.
std::vector<uint8_t> markGrid(const std::vector<DERSpeakerSegment>& segments, const Labels& labels, size_t numFrames,
                              double frameStep) {
    const size_t speakers = labels.names.size();
    // Each speaker's spans are merged before marking, so that many overlapping turns mark every frame
    // once rather than once per turn.
    std::vector<std::vector<std::pair<size_t, size_t>>> spans(speakers);
    for (size_t s = 0; s < segments.size(); ++s) {
        if (!isMarkable(segments[s])) continue;
        // ceil(x - 0.5) rounds halves down: with step 0.5, a start of 1.25 s gives ceil(2.0) = 2,
        // while 1.3 s gives ceil(2.1) = 3.
        const size_t from = frameIndex(std::ceil(segments[s].start / frameStep - 0.5), numFrames);
        const size_t to = frameIndex(std::ceil(segments[s].end / frameStep - 0.5), numFrames);
        // Spans are half-open [from, to), and a segment that rounds to no frames is dropped.
        if (from < to) spans[static_cast<size_t>(labels.ofSegment[s])].emplace_back(from, to);
    }
    std::vector<uint8_t> grid(numFrames * speakers, 0);
    for (size_t speaker = 0; speaker < speakers; ++speaker) {
        auto& own = spans[speaker];
        std::sort(own.begin(), own.end());
        size_t marked = 0;  // frames below this are already marked
        for (const auto& [from, to] : own) {
            // With spans sorted by start, beginning at max(from, marked) skips frames already set;
            // [0,10) then [5,12) marks 0 to 9 and then only 10 and 11.
            for (size_t f = std::max(from, marked); f < to; ++f) grid[f * speakers + speaker] = 1;
            marked = std::max(marked, to);
        }
    }
    return grid;
}

}  // namespace

std::vector<bool> DiarizationDER::collarMask(const std::vector<DERSpeakerSegment>& ref, size_t numFrames, double frameStep,
                                             double collar) {
    std::vector<bool> scored(numFrames, true);
    // A zero or NaN collar leaves every frame scored.
    if (!(collar > 0)) return scored;
    const double half = collar / 2;
    for (const auto& segment : ref) {
        if (!isMarkable(segment)) continue;
        for (double boundary : {segment.start, segment.end}) {
            // For a boundary at 2.0 s, a collar of 0.5 and a step of 0.1, frames floor(17.5) = 17
            // up to ceil(22.5) = 23, that is 17 to 22, are unscored.
            const size_t from = frameIndex(std::floor((boundary - half) / frameStep), numFrames);
            const size_t to = frameIndex(std::ceil((boundary + half) / frameStep), numFrames);
            for (size_t f = from; f < to; ++f) scored[f] = false;
        }
    }
    return scored;
}

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                                  double frameStep, double collar) {
    if (!std::isfinite(frameStep) || !(frameStep > 0)) throw DiarizerError::processingFailed("frameStep must be above 0");
    if (!std::isfinite(collar) || collar < 0) throw DiarizerError::processingFailed("collar must not be negative");

    const Labels refLabels = numberLabels(ref);
    const Labels hypLabels = numberLabels(hyp);
    const size_t nRef = refLabels.names.size();
    const size_t nHyp = hypLabels.names.size();
    // With no labels on either side, a default result with a DER of 0 is returned.
    if (nRef == 0 && nHyp == 0) return {};
    if (nRef > maxLabels || nHyp > maxLabels) throw DiarizerError::processingFailed("too many speaker labels");

    double endTime = 0;
    for (const auto* segments : {&ref, &hyp}) {
        for (const auto& segment : *segments) {
            if (std::isfinite(segment.end)) endTime = std::max(endTime, segment.end);
        }
    }
    // The extra frame holds a segment ending exactly at endTime; an end of 10 s with a 0.5 s step
    // gives 21 frames. Non-finite ends are ignored, so with none finite there is a single frame.
    const double frames = std::ceil(endTime / frameStep) + 1;
    const double largestSide = static_cast<double>(std::max<size_t>({nRef, nHyp, 1}));
    // The size test runs in double before the cast, and its negated form also refuses an infinite
    // frame count.
    if (!(frames * largestSide <= static_cast<double>(maxGridCells))) {
        throw DiarizerError::processingFailed("the frame grid is too large");
    }
    const auto numFrames = static_cast<size_t>(frames);

    const auto refGrid = markGrid(ref, refLabels, numFrames, frameStep);
    const auto hypGrid = markGrid(hyp, hypLabels, numFrames, frameStep);

    // Only the active speakers of a frame are paired, so real turns (one or two voices at a time) cost
    // little; crowds of speakers all talking at once are counted first and refused past a bound.
    uint64_t pairs = 0;
    // This first pass only counts pairs, so an oversized overlap table is refused before any of it
    // is built.
    for (size_t f = 0; f < numFrames; ++f) {
        const uint8_t* refRow = refGrid.data() + f * nRef;
        const uint8_t* hypRow = hypGrid.data() + f * nHyp;
        const auto refCount = static_cast<uint64_t>(std::count(refRow, refRow + nRef, uint8_t{1}));
        const auto hypCount = static_cast<uint64_t>(std::count(hypRow, hypRow + nHyp, uint8_t{1}));
        pairs += refCount * hypCount;
        if (pairs > maxOverlapPairs) throw DiarizerError::processingFailed("too many speakers active at once");
    }
    // The overlap table is hypothesis-major, with entry h * nRef + r.
    std::vector<int64_t> overlap(nHyp * nRef, 0);
    std::vector<size_t> activeRef, activeHyp;
    activeRef.reserve(nRef);
    activeHyp.reserve(nHyp);
    for (size_t f = 0; f < numFrames; ++f) {
        activeRef.clear();
        activeHyp.clear();
        for (size_t r = 0; r < nRef; ++r) {
            if (refGrid[f * nRef + r]) activeRef.push_back(r);
        }
        for (size_t h = 0; h < nHyp; ++h) {
            if (hypGrid[f * nHyp + h]) activeHyp.push_back(h);
        }
        for (size_t h : activeHyp) {
            for (size_t r : activeRef) ++overlap[h * nRef + r];
        }
    }

    const size_t n = std::max(nHyp, nRef);
    const int64_t largest = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    // The square cost matrix is padded with the largest overlap, so padding costs the same as a
    // pair sharing nothing, and the lowest total cost is the highest total overlap; overlaps of 5
    // and 3 with a largest of 5 cost 0 and 2.
    std::vector<int64_t> cost(n * n, largest);
    for (size_t h = 0; h < nHyp; ++h) {
        for (size_t r = 0; r < nRef; ++r) cost[h * n + r] = largest - overlap[h * nRef + r];
    }
    const auto assignment = HungarianAssignment::solve(cost, static_cast<int>(n));
    std::vector<int> mapped(nHyp, -1);
    for (size_t h = 0; h < nHyp && h < assignment.size(); ++h) {
        const int r = assignment[h];
        // A pair the assignment chose but that shares no frame stays unmapped, so that hypothesis
        // speaker's frames can never count as correct.
        if (r >= 0 && static_cast<size_t>(r) < nRef && overlap[h * nRef + static_cast<size_t>(r)] > 0) mapped[h] = r;
    }

    const auto scored = collarMask(ref, numFrames, frameStep, collar);
    int64_t missed = 0, falseAlarms = 0, confused = 0, refFrames = 0;
    for (size_t f = 0; f < numFrames; ++f) {
        if (!scored[f]) continue;
        int64_t activeRef = 0, activeHyp = 0, correct = 0;
        for (size_t r = 0; r < nRef; ++r) activeRef += refGrid[f * nRef + r];
        for (size_t h = 0; h < nHyp; ++h) {
            if (!hypGrid[f * nHyp + h]) continue;
            ++activeHyp;
            if (mapped[h] >= 0 && refGrid[f * nRef + static_cast<size_t>(mapped[h])]) ++correct;
        }
        // Per frame: with two reference speakers active and one hypothesis speaker mapped to one
        // of them, miss is 1, false alarm 0 and confusion min(2, 1) - 1 = 0.
        missed += std::max<int64_t>(activeRef - activeHyp, 0);
        falseAlarms += std::max<int64_t>(activeHyp - activeRef, 0);
        confused += std::min(activeRef, activeHyp) - correct;
        // Reference time is counted per active speaker, so a frame where two people overlap adds
        // two frames.
        refFrames += activeRef;
    }

    DERResult result;
    result.miss = static_cast<double>(missed) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarms) * frameStep;
    result.confusion = static_cast<double>(confused) * frameStep;
    result.totalRefSpeech = static_cast<double>(refFrames) * frameStep;
    // With no reference speech the DER stays 0, even when there are false alarms.
    if (result.totalRefSpeech > 0) {
        result.der = (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech;
    }
    for (size_t h = 0; h < nHyp; ++h) {
        if (mapped[h] >= 0) result.mapping[hypLabels.names[h]] = refLabels.names[static_cast<size_t>(mapped[h])];
    }
    return result;
}

}  // namespace vocalith
