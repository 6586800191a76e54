/*
 * Names the ten language packs of the PocketTts model repository as constants that wrap a Kind
 * value. It maps each pack to its raw string, its repository folder and its transformer depth.
 * allCases lists the packs in Kind order. The static members declared in the class are defined
 * after it as inline constexpr, so each has a single definition across translation units.
 */
#pragma once

#include <array>
#include <string>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// One language pack of the PocketTts model repository.
class PocketTtsLanguage : public RawValueEnumeration<PocketTtsLanguage> {
public:
    enum class Kind {
        english, french24L, german, german24L, italian, italian24L, portuguese, portuguese24L, spanish, spanish24L
    };

    using RawValueEnumeration::RawValueEnumeration;

    static const PocketTtsLanguage english, french24L, german, german24L, italian, italian24L, portuguese,
        portuguese24L, spanish, spanish24L;

    // Built once as a function-local static. A new Kind must be added here and the size 10 raised,
    // or it is left out of the list.
    static const std::array<PocketTtsLanguage, 10>& allCases() {
        static constexpr std::array<PocketTtsLanguage, 10> cases{
            Kind::english, Kind::french24L, Kind::german,     Kind::german24L, Kind::italian,
            Kind::italian24L, Kind::portuguese, Kind::portuguese24L, Kind::spanish, Kind::spanish24L};
        return cases;
    }

    // The base packs use the plain language name, and the 24-layer packs add "_24l". For example,
    // italian24L gives "italian_24l", so its repository folder is "v2.1/italian_24l". The empty
    // string after the switch is returned only for a value outside the enumeration.
    std::string rawValue() const {
        switch (kind()) {
            case Kind::english: return "english";
            case Kind::french24L: return "french_24l";
            case Kind::german: return "german";
            case Kind::german24L: return "german_24l";
            case Kind::italian: return "italian";
            case Kind::italian24L: return "italian_24l";
            case Kind::portuguese: return "portuguese";
            case Kind::portuguese24L: return "portuguese_24l";
            case Kind::spanish: return "spanish";
            case Kind::spanish24L: return "spanish_24l";
        }
        return {};
    }

    // The pack's folder inside the model repository.
    std::string repoSubdirectory() const { return "v2.1/" + rawValue(); }

    // The five packs without the 24L suffix have 6 layers. The default branch gives 24 to the five
    // 24L packs and also to any Kind added later without a case here.
    int transformerLayers() const {
        switch (kind()) {
            case Kind::english:
            case Kind::german:
            case Kind::italian:
            case Kind::portuguese:
            case Kind::spanish: return 6;
            default: return 24;
        }
    }
};

inline constexpr PocketTtsLanguage PocketTtsLanguage::english{Kind::english};
inline constexpr PocketTtsLanguage PocketTtsLanguage::french24L{Kind::french24L};
inline constexpr PocketTtsLanguage PocketTtsLanguage::german{Kind::german};
inline constexpr PocketTtsLanguage PocketTtsLanguage::german24L{Kind::german24L};
inline constexpr PocketTtsLanguage PocketTtsLanguage::italian{Kind::italian};
inline constexpr PocketTtsLanguage PocketTtsLanguage::italian24L{Kind::italian24L};
inline constexpr PocketTtsLanguage PocketTtsLanguage::portuguese{Kind::portuguese};
inline constexpr PocketTtsLanguage PocketTtsLanguage::portuguese24L{Kind::portuguese24L};
inline constexpr PocketTtsLanguage PocketTtsLanguage::spanish{Kind::spanish};
inline constexpr PocketTtsLanguage PocketTtsLanguage::spanish24L{Kind::spanish24L};

}  // namespace vocalith
