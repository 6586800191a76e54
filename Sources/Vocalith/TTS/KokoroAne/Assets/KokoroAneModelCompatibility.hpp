#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace vocalith {

// Whether cached legacy stage bundles describe flexible input shapes. Bundles from older uploads declare
// only fixed shapes in their description and must be fetched again.
class KokoroAneModelCompatibility {
public:
    KokoroAneModelCompatibility() = delete;

    // The description keys that carry flexible-shape information.
    static const std::vector<std::string>& flexibleShapeAttributes();
    // Whether <bundle>/model.json reads and declares a flexible shape.
    static bool hasFlexibleShapes(const std::filesystem::path& bundle);
    // The names (sorted) of the bundles present in `folder` that lack flexible-shape information.
    static std::vector<std::string> existingBundlesRequiringMigration(const std::filesystem::path& folder,
                                                                      const std::unordered_set<std::string>& modelNames);
};

}  // namespace vocalith
