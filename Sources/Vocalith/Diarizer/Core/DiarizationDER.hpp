#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vocalith {

// One labelled speaker turn of a reference or a hypothesis, in seconds.
struct DERSpeakerSegment {
    std::string speaker;
    double start = 0;
    double end = 0;

    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    double der = 0;
    double confusion = 0;
    double falseAlarm = 0;
    double miss = 0;
    double totalRefSpeech = 0;
    std::map<std::string, std::string> mapping;  // hypothesis label -> reference label
};

// Diarization error rate on a frame grid, with a collar around reference boundaries and the one-to-one
// speaker mapping that shares the most frames.
struct DiarizationDER {
    // Labels per side above this are refused: the mapping is cubic in their number.
    static constexpr size_t maxLabels = 1024;
    // Frames x speakers of one grid above this are refused rather than allocated.
    static constexpr size_t maxGridCells = size_t{1} << 30;
    // Pairs of a hypothesis and a reference speaker active in the same frame, summed over the frames,
    // above this are refused: counting them is the overlap table's work.
    static constexpr uint64_t maxOverlapPairs = uint64_t{1} << 30;

    // frameStep must be finite and above 0, collar finite and not negative; segments with a non-finite
    // bound keep their label but mark nothing. Throws DiarizerError::processingFailed for a step or
    // collar out of range and for a grid, label count or overlap count above the limits.
    static DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                             double frameStep, double collar);

    // True where a frame is scored.
    static std::vector<bool> collarMask(const std::vector<DERSpeakerSegment>& ref, size_t numFrames, double frameStep,
                                        double collar);
};

}  // namespace vocalith

template <>
struct std::hash<vocalith::DERSpeakerSegment> {
    size_t operator()(const vocalith::DERSpeakerSegment& segment) const noexcept {
        size_t seed = std::hash<std::string>{}(segment.speaker);
        for (double value : {segment.start, segment.end}) {
            seed ^= std::hash<double>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        }
        return seed;
    }
};
