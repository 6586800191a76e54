#pragma once

#include <filesystem>
#include <string>

#include "Platform/ML/ModelDescription.hpp"

// File handling shared by loading, compiling and writing bundles.
namespace platform::ml::detail {

inline constexpr const char* kDescriptionFile = "model.json";
inline constexpr const char* kProgramFile = "model.pt";

// Reads and checks `<folder>/model.json`; throws ModelError (invalidBundle) naming the bundle.
ModelDescription readBundleDescription(const std::filesystem::path& folder);

// A fresh, empty folder beside `destination` to build into before `installFolder`.
std::filesystem::path makeStagingFolder(const std::filesystem::path& destination);
// Moves a complete staging folder into place, replacing `destination` only once the move can succeed.
void installFolder(const std::filesystem::path& staging, const std::filesystem::path& destination);
// Copies `source` (a folder) into place through a staging folder.
void installFolderCopy(const std::filesystem::path& source, const std::filesystem::path& destination);
// Writes a file through a temporary name.
void writeFileAtomically(const std::filesystem::path& path, const std::string& contents);

}  // namespace platform::ml::detail
