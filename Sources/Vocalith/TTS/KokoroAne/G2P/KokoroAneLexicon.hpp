#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vocalith {

// Word to phoneme-string lexicon of the French and Spanish front-ends, read from a lexicon file. Keys
// are kept as written apart from canonical composition, so that words compare under canonical
// equivalence; callers look words up in composed form.
struct KokoroAneLexicon {
    std::unordered_map<std::string, std::string> lower;
    std::unordered_map<std::string, std::string> caseSensitive;
    std::unordered_set<std::string> hAspireWords;

    // Throws KokoroAneError.inputProcessingFailed when the file cannot be read or decoded.
    static KokoroAneLexicon contentsOf(const std::filesystem::path& file);
    static const KokoroAneLexicon& empty();
};

}  // namespace vocalith
