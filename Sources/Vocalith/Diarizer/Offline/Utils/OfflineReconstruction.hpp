#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// Lays every window's local speakers onto one frame grid and turns it into cleaned, timed segments
// labelled "S1", "S2", ... plus one mean embedding per speaker.
class OfflineReconstruction {
public:
    // (start seconds, end seconds) -> an embedding of that stretch, or nothing.
    using SpanEmbedder = std::function<std::optional<std::vector<float>>(double, double)>;

    explicit OfflineReconstruction(OfflineDiarizerConfig config);

    // hardClusters: per window, per local speaker, a cluster index or −2. Frames that no cluster voted
    // for stay unassigned (no segment) unless zero-vote re-embedding matches them to a centroid.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<int>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder = {}) const;

    std::unordered_map<std::string, std::vector<float>> buildSpeakerDatabase(
        const std::vector<TimedSpeakerSegment>& segments) const;

private:
    void applyZeroVoteReembed(std::vector<std::vector<int>>& perFrameClusters, const std::vector<int>& speakerCountPerFrame,
                              const std::vector<std::vector<double>>& activationSums, double frameDuration,
                              const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const;
    std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, float gapThreshold) const;
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

}  // namespace vocalith
