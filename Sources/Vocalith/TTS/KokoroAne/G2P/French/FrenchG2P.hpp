#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"

namespace vocalith {

// The French front-end: the French rules over a lexicon, with a neural fallback for the words the
// lexicon lacks and a per-instance cache of its answers. Callers may share one instance across threads.
class FrenchG2P {
public:
    // One word's phonemes in the fallback notation, or nothing; may throw. Called without any lock held.
    using Fallback = std::function<std::optional<std::string>(const std::string& word)>;

    FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback);

    // Numbers are read out in French first. Throws what the fallback throws.
    std::string phonemize(std::string_view text);

private:
    const KokoroAneLexicon lexicon_;
    const Fallback fallback_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> fallbackCache_;
};

}  // namespace vocalith
