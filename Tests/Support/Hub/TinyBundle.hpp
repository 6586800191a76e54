#pragma once

#include <map>
#include <string>

namespace quillet::test {

// The files (relative path -> bytes) of one tiny compiled model that maps float input "x" of shape [1]
// to output "y" = x * 2, built once per process, for tests that serve model bundles from the test hub.
const std::map<std::string, std::string>& tinyBundleFiles();

}  // namespace quillet::test
