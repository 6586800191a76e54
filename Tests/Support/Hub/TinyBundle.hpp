#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillet::test {

// The files (relative path -> bytes) of one tiny compiled model that maps float input "x" of shape [1]
// to output "y" = x * 2, built once per process, for tests that serve model bundles from the test hub.
const std::map<std::string, std::string>& tinyBundleFiles();
// Writes a compiled model to `folder` that passes float input "x" of shape [1] through as its one output,
// named `output` so that a test can tell which file was loaded.
void writePassThroughModel(const std::filesystem::path& folder, const std::string& output);

// Standard base64 of the floats' little-endian bytes followed by `extra` bytes; with `lineBreakEvery` > 0
// an escaped JSON line break ("\\n") follows every that many characters.
std::string floatsBase64(const std::vector<float>& values, const std::string& extra = "", std::size_t lineBreakEvery = 0);
// A "plda-parameters.json" whose psi tensor holds `psi` (by default 128 ones, the length the models need).
std::string pldaParametersJson(const std::vector<float>& psi = std::vector<float>(128, 1.0f));

}  // namespace quillet::test
