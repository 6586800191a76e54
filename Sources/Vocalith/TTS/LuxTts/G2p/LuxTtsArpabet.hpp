#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// ARPAbet pronunciations (as in public pronouncing dictionaries: "R EH1 D") to the IPA the LuxTts
// lexicon holds, with "ˈ" or "ˌ" right before a vowel of primary or secondary stress.
class LuxTtsArpabet {
  public:
    LuxTtsArpabet() = delete;

    // Nothing when a phone is unknown or the pronunciation is empty.
    static std::optional<std::string> toIpa(std::string_view arpabet);
};

}  // namespace vocalith
