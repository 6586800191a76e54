// Reference transcripts and speaker turns committed beside the trained models, and the word error count
// the engine's text is scored by.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Vocalith/Diarizer/Core/DiarizationDER.hpp"

namespace quillet::test {

// Lower-case words of letters, digits and apostrophes; punctuation and case do not count as errors.
inline std::vector<std::string> normalisedWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

// Substitutions, insertions and deletions that turn the reference into the hypothesis.
inline std::size_t wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
    std::vector<std::size_t> row(hypothesis.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
            const std::size_t substitution = diagonal + (reference[i - 1] != hypothesis[j - 1] ? 1 : 0);
            diagonal = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, substitution});
        }
    }
    return row.back();
}

// A `.turns` file: "speaker start-seconds end-seconds" a line. A line that does not read so (a damaged
// reference) throws rather than ending the list early, which would quietly weaken every check on it.
inline std::vector<vocalith::DERSpeakerSegment> referenceTurns(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<vocalith::DERSpeakerSegment> turns;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::istringstream fields(line);
        vocalith::DERSpeakerSegment turn;
        std::string rest;
        if (!(fields >> turn.speaker >> turn.start >> turn.end) || (fields >> rest) || !std::isfinite(turn.start) ||
            !std::isfinite(turn.end) || turn.end < turn.start) {
            throw std::runtime_error("unreadable turn in " + path.string() + ": " + line);
        }
        turns.push_back(turn);
    }
    return turns;
}

}  // namespace quillet::test
