#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

// Per-token detail that only some streaming recognisers offer; test for it beside StreamingAsrManager.
class StreamingAsrTokenTimestampProvider {
  public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    // Emission time of each accumulated token, in milliseconds from the start of the stream.
    virtual std::vector<int64_t> getTokenTimestampsMs() const = 0;
};

}  // namespace vocalith
