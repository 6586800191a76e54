#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

// Per-token detail that only some streaming recognisers offer; test for it beside StreamingAsrManager.
class StreamingAsrEouProvider {
  public:
    virtual ~StreamingAsrEouProvider() = default;
    // When end of utterance was detected, in milliseconds from the start of the stream.
    virtual std::vector<int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace vocalith
