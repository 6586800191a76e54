/*
 * Combines the byte counts of parallel downloads into one fraction that never falls. Each file's
 * live callback records that file's running byte count under the mutex. completeFile moves a file
 * from the in-flight map to the completed totals. Both then call emitLocked, which sums the two
 * and reports through the handler.
 */
#include "Vocalith/Shared/Download/ConcurrentProgress.hpp"

#include <algorithm>

#include "Vocalith/Shared/Download/ByteCount.hpp"

namespace vocalith {

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

ByteProgressCallback ConcurrentProgress::liveBytesCallback(int fileIndex) {
    // With no handler there is nothing to report, and the empty callback lets the transfer skip
    // its progress calls.
    if (!reporter_.handler) return {};
    return [this, fileIndex](std::int64_t bytes, std::int64_t) {
        // Without a known byte total, live bytes cannot form a fraction, so only file completions
        // report progress.
        if (totalBytes_ < 1) return;
        std::lock_guard lock(mutex_);
        // The value replaces the old one rather than adding to it, because the transfer reports
        // its running total for that file.
        state_.inFlightBytes[fileIndex] = bytes;
        emitLocked(state_, state_.completedFiles);
    };
}

int ConcurrentProgress::completeFile(int fileIndex, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    state_.inFlightBytes.erase(fileIndex);
    // A negative size counts as zero, so a bad value cannot pull the total back.
    state_.completedBytes = addBytes(state_.completedBytes, std::max<std::int64_t>(bytes, 0));
    state_.completedFiles += 1;
    emitLocked(state_, state_.completedFiles);
    return state_.completedFiles;
}

void ConcurrentProgress::emitLocked(Counters& counters, int phaseFiles) {
    std::int64_t current = counters.completedBytes;
    for (const auto& [index, bytes] : counters.inFlightBytes) current = addBytes(current, bytes);
    double fraction;
    if (totalFiles_ < 1) {
        fraction = 1;
    } else if (totalBytes_ < 1) {
        // For example, 3 of 4 files finished with no byte total gives 0.75.
        fraction = std::min(1.0, static_cast<double>(phaseFiles) / totalFiles_);
    } else {
        fraction = std::min(1.0, static_cast<double>(current) / static_cast<double>(totalBytes_));
    }
    // Taking the maximum keeps the fraction from falling, for example when a finished file's size
    // is below its last in-flight report. The value is scaled by the reporter's download-phase
    // weight.
    counters.maxFraction = std::max(counters.maxFraction, reporter_.downloadPhaseWeight * fraction);
    if (reporter_.handler) {
        reporter_.handler(DownloadProgress{counters.maxFraction, DownloadPhase::downloading(phaseFiles, totalFiles_)});
    }
}

}  // namespace vocalith
