/*
 * Maps each Language kind to its two-letter code and to its writing script. Both mappings rely on
 * the declaration order of the Kind enumeration.
 */
#include "Vocalith/ASR/Parakeet/Language.hpp"

namespace vocalith {

namespace {

// The table is indexed by the Kind's underlying value, so this list must keep the enumeration's
// order.
constexpr std::array<const char*, Language::caseCount> rawValues{
    "en", "es", "fr", "de", "it", "pt", "ro", "nl", "da", "sv", "fi", "hu", "et", "lv",
    "lt", "mt", "pl", "cs", "sk", "sl", "hr", "bs", "ru", "uk", "be", "bg", "sr", "el"};

}  // namespace

const std::array<Language, Language::caseCount>& Language::allCases() {
    static const auto cases = [] {
        std::array<Language, caseCount> all{Kind::english, Kind::english, Kind::english, Kind::english,
                                            Kind::english, Kind::english, Kind::english, Kind::english,
                                            Kind::english, Kind::english, Kind::english, Kind::english,
                                            Kind::english, Kind::english, Kind::english, Kind::english,
                                            Kind::english, Kind::english, Kind::english, Kind::english,
                                            Kind::english, Kind::english, Kind::english, Kind::english,
                                            Kind::english, Kind::english, Kind::english, Kind::english};
        // Each slot ends up holding the kind whose underlying value equals its index, so allCases
        // lists the languages in declaration order. The static array is built only once.
        for (std::size_t i = 0; i < caseCount; ++i) all[i] = Language(static_cast<Kind>(i));
        return all;
    }();
    return cases;
}

std::string Language::rawValue() const { return rawValues[static_cast<std::size_t>(kind())]; }

Script Language::script() const {
    // Greek is tested first because it sits after the Cyrillic kinds, which run from russian to
    // the end of the enumeration.
    if (kind() == Kind::greek) return Script::greek;
    if (kind() >= Kind::russian) return Script::cyrillic;
    return Script::latin;
}

}  // namespace vocalith
