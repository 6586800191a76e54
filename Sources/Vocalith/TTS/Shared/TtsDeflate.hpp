#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vocalith {

// Raw DEFLATE streams (no zlib header, no checksum), as the synthesis front-ends' compressed resources
// are stored.
class TtsDeflate {
  public:
    TtsDeflate() = delete;

    // Thrown with zlib's reason: a damaged or truncated stream, or one that inflates past the limit.
    class Failure : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    static std::string deflateRaw(const std::string& bytes, int level = 9);
    static std::string inflateRaw(const std::string& bytes, size_t maxInflatedBytes);
};

}  // namespace vocalith
