#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// The phoneme vocabulary: one phoneme character to the token id the models take. Immutable once
// loaded, so one vocabulary may be read from several threads.
struct KokoroAneVocab {
    std::unordered_map<std::string, int32_t> map;

    // Reads "vocab.json". Throws KokoroAneError (vocabMissing, vocabParseFailed); read and JSON errors pass
    // through. Members that are not one character mapped to an integral number within 32 bits are skipped.
    static KokoroAneVocab load(const std::filesystem::path& file);

    // Token ids of the phoneme string, looked up scalar by scalar; scalars outside the vocabulary are dropped
    // and no boundary ids are added. Throws KokoroAneError::phonemeSequenceTooLong above 510 scalars.
    std::vector<int32_t> encode(std::string_view phonemes) const;

    // Unicode scalars of the string: the count `encode` limits and the voice pack is sliced by.
    static int64_t phonemeLength(std::string_view phonemes);
};

}  // namespace vocalith
