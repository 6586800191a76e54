#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// The ten voices published with the model set.
class Supertonic3Voice : public RawValueEnumeration<Supertonic3Voice> {
public:
    enum class Kind { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };
    using RawValueEnumeration::RawValueEnumeration;

    static const std::array<Supertonic3Voice, 10>& allCases();
    static Supertonic3Voice defaults() { return Kind::m1; }
    // Upper-cased first, then matched like a raw value: "m3" is M3.
    static std::optional<Supertonic3Voice> fromName(std::string_view name);

    std::string rawValue() const;
    // Relative to the repository folder: voice_styles/F2.json.
    std::string fileName() const { return "voice_styles/" + rawValue() + ".json"; }
};

}  // namespace vocalith
