/*
 * Decides whether a compiled stage bundle supports flexible input shapes by searching its
 * model.json text for either quoted attribute name, and lists the bundles in a folder that exist
 * but fail that test, sorted by name.
 */
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneModelCompatibility.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneDownloadSupport.hpp"

#include <algorithm>

#include "Vocalith/TTS/Shared/TtsFile.hpp"

namespace vocalith {

namespace fs = std::filesystem;
using kokoroane_download::entryExists;

namespace {

// A description is a few kilobytes; anything far larger is not one.
constexpr size_t maxDescriptionBytes = size_t{16} << 20;

}  // namespace

const std::vector<std::string>& KokoroAneModelCompatibility::flexibleShapeAttributes() {
    static const std::vector<std::string> attributes = {"\"shapeRange\"", "\"enumeratedShapes\""};
    return attributes;
}

bool KokoroAneModelCompatibility::hasFlexibleShapes(const fs::path& bundle) {
    std::string bytes;
    try {
        // Any exception from reading, such as a missing description, counts as lacking flexible
        // shapes, which marks the bundle for migration.
        bytes = TtsFile::readAll(bundle / "model.json", maxDescriptionBytes);
    } catch (const std::exception&) {
        return false;
    }
    // A plain substring search with no JSON parsing: either key appearing anywhere in the text is
    // enough.
    return std::any_of(flexibleShapeAttributes().begin(), flexibleShapeAttributes().end(),
                       [&](const std::string& attribute) { return bytes.find(attribute) != std::string::npos; });
}

std::vector<std::string> KokoroAneModelCompatibility::existingBundlesRequiringMigration(
    const fs::path& folder, const std::unordered_set<std::string>& modelNames) {
    std::vector<std::string> names;
    for (const std::string& name : modelNames)
        if (entryExists(folder / name) && !hasFlexibleShapes(folder / name)) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vocalith
