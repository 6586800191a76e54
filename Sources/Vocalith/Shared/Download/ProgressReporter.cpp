/*
 * Builds the byte callback for one transfer, turning the bytes of the current file plus those of
 * the files before it into the overall fraction for the download phase.
 */
#include "Vocalith/Shared/Download/ProgressReporter.hpp"

#include <algorithm>

namespace vocalith {

ByteProgressCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                                         int totalFiles) const {
    if (!handler) return {};
    return [handler = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex, totalFiles](
               std::int64_t bytes, std::int64_t) {
        if (totalBytes < 1) return;
        // E.g. base 300, bytes 200, total 1000, weight 0.5: fraction 0.5, reported 0.25; the
        // fraction never exceeds 1.
        double done = static_cast<double>(baseBytes) + static_cast<double>(bytes);
        double fraction = totalFiles < 1 ? 1.0 : std::min(1.0, done / static_cast<double>(totalBytes));
        handler(DownloadProgress{weight * fraction, DownloadPhase::downloading(fileIndex, totalFiles)});
    };
}

}  // namespace vocalith
