#pragma once

#include <cstddef>
#include <cstdint>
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

// A Parakeet vocabulary ("parakeet_vocab.json": an object of ids to pieces) with a piece for every id below
// `blankId`, as the recogniser requires: the pieces given, and "▁t<id>" for every other id.
std::string parakeetVocabularyJson(const std::map<std::int64_t, std::string>& pieces = {},
                                   std::int64_t blankId = 8192);

// Standard base64 of the floats' little-endian bytes followed by `extra` bytes; with `lineBreakEvery` > 0
// an escaped JSON line break ("\\n") follows every that many characters.
std::string floatsBase64(const std::vector<float>& values, const std::string& extra = "", std::size_t lineBreakEvery = 0);
// A "plda-parameters.json" whose psi tensor holds `psi` (by default 128 ones, the length the models need).
std::string pldaParametersJson(const std::vector<float>& psi = std::vector<float>(128, 1.0f));

}  // namespace quillet::test
