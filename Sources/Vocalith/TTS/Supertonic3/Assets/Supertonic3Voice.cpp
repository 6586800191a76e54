/*
 * Maps the ten voices to the names F1–F5 and M1–M5, and parses a name back case-insensitively.
 */
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3Voice.hpp"

namespace vocalith {

const std::array<Supertonic3Voice, 10>& Supertonic3Voice::allCases() {
    static const std::array<Supertonic3Voice, 10> cases = {Kind::f1, Kind::f2, Kind::f3, Kind::f4, Kind::f5,
                                                           Kind::m1, Kind::m2, Kind::m3, Kind::m4, Kind::m5};
    return cases;
}

std::string Supertonic3Voice::rawValue() const {
    const int index = static_cast<int>(kind());
    // The enum order puts f1..f5 at 0..4 and m1..m5 at 5..9: index 7 gives 'M' and 7 % 5 + 1 = 3,
    // so M3.
    return std::string(1, index < 5 ? 'F' : 'M') + std::to_string(index % 5 + 1);
}

std::optional<Supertonic3Voice> Supertonic3Voice::fromName(std::string_view name) {
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return fromRawValue(upper);
}

}  // namespace vocalith
