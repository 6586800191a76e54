#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "Vocalith/Shared/Download/ProgressReporter.hpp"

namespace vocalith {

// Adds up the bytes of files downloading at the same time; the reported fraction never goes down.
// Handlers are called with the lock held, so they are serialised and must not call back in.
class ConcurrentProgress {
public:
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles);

    // Empty when the reporter has no handler. The callback must not outlive this object.
    ByteProgressCallback liveBytesCallback(int fileIndex);
    // Records a finished file and returns the number of files finished so far.
    int completeFile(int fileIndex, std::int64_t bytes);

private:
    struct Counters {
        std::map<int, std::int64_t> inFlightBytes;
        std::int64_t completedBytes = 0;
        int completedFiles = 0;
        double maxFraction = 0;
    };

    void emitLocked(Counters& counters, int phaseFiles);

    std::mutex mutex_;
    Counters state_;
    ProgressReporter reporter_;
    std::int64_t totalBytes_;
    int totalFiles_;
};

}  // namespace vocalith
