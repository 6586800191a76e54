/*
 * Declares the language-hint enumeration, whose 28 kinds are turned into codes and scripts by
 * their position.
 */
#pragma once

#include <array>
#include <string>

#include "Vocalith/Shared/RawValueEnumeration.hpp"
#include "Vocalith/Shared/Script.hpp"

namespace vocalith {

// A language hint for the recognisers, by two-letter code.
class Language : public RawValueEnumeration<Language> {
public:
    enum class Kind {
        english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish,
        finnish, hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian,
        croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek,
    };
    // Must equal the number of Kind values, because the code table and allCases are both sized by
    // it.
    static constexpr std::size_t caseCount = 28;

    using RawValueEnumeration::RawValueEnumeration;

    static const std::array<Language, caseCount>& allCases();
    std::string rawValue() const;
    Script script() const;
};

}  // namespace vocalith
