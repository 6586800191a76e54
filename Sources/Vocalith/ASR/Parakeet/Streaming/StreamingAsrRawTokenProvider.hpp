#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

// Per-token detail that only some streaming recognisers offer; test for it beside StreamingAsrManager.
class StreamingAsrRawTokenProvider {
  public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    // The vocabulary piece of each accumulated token, unprocessed.
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

}  // namespace vocalith
