#pragma once

#include <filesystem>
#include <vector>

namespace quillet::test {

// Writes a RIFF/WAVE file of interleaved samples, as 16-bit integers (clamped) or 32-bit floats.
void writeWavFile(const std::filesystem::path& path, int rate, int channels, const std::vector<float>& interleaved,
                  bool asFloat = false);

}  // namespace quillet::test
