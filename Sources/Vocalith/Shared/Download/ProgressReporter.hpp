#pragma once

#include <cstdint>
#include <functional>

#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// Byte progress of one transfer: bytes of the current file so far and its expected size (-1 unknown).
using ByteProgressCallback = std::function<void(std::int64_t bytes, std::int64_t expectedTotal)>;

// Scales one file's byte progress among a known total into the download phase's share of the whole.
struct ProgressReporter {
    DownloadProgressHandler handler;   // empty: nothing is reported
    double downloadPhaseWeight = 1.0;  // share of the overall fraction the download phase covers

    // Empty when there is no handler.
    ByteProgressCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                           int totalFiles) const;
};

}  // namespace vocalith
