#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// A voice-style file as written: two three-level number arrays with their announced dims.
struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;
        std::vector<int64_t> dims;
        std::string type;
        bool operator==(const Component&) const = default;
    };

    Component styleTtl;
    Component styleDp;

    // Throws std::runtime_error (with the reason) for anything that is not style JSON, numbers too large
    // for a float included.
    static Supertonic3VoiceStyleData decode(std::string_view json);
    std::string encode() const;

    bool operator==(const Supertonic3VoiceStyleData&) const = default;
};

}  // namespace vocalith
