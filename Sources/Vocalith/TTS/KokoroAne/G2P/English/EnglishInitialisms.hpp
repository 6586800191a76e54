#pragma once

#include <string>
#include <unordered_set>

namespace vocalith {

class EnglishInitialisms {
public:
    EnglishInitialisms() = delete;
    // Words always spelled as letter names (exact spelling).
    static const std::unordered_set<std::string>& letterNameOverrides() {
        static const std::unordered_set<std::string> words = {"AI", "US"};
        return words;
    }
};

}  // namespace vocalith
