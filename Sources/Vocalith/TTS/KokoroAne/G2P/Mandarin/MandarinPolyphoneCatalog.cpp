/*
 * Builds the polyphonic character table from a text of "<character> <label>" lines. The labels of
 * all rows are sorted and made unique first, because a label's place in that sorted list is its
 * class index; only then are the rows walked again to fill chars in order of first appearance,
 * charIndex from character to its place in chars, and candidatesByChar with each character's label
 * indices in file order, without repeats. The lookup methods read these containers and never
 * change them.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinFile.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

MandarinPolyphoneCatalog::LoadError MandarinPolyphoneCatalog::LoadError::malformed(const std::string& text) {
    return LoadError("POLYPHONIC_CHARS.txt parse error: " + text);
}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (size_t start = 0; start < text.size();) {
        // Either "\r" or "\n" ends a line; the empty line between the two bytes of a CRLF is
        // skipped below.
        const size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        const std::string line = TtsText::trimmedBlanks(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        // The first space or tab splits the character from its label, so the label may hold
        // further blanks.
        const size_t separator = line.find_first_of(" \t");
        if (separator == std::string::npos)
            throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + line + "'");
        const std::string character = line.substr(0, separator);
        if (TtsText::characters(character).size() != 1)
            throw LoadError::malformed("expected single hanzi in column 1, got '" + character + "'");
        rows.emplace_back(character, TtsText::trimmedWhiteSpace(std::string_view(line).substr(separator)));
    }

    for (const auto& [character, label] : rows) labels.push_back(label);
    std::sort(labels.begin(), labels.end());  // byte order of UTF-8 is code point order
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    // Repeats are found in a set: searching each character's list would make a long list quadratic.
    std::set<std::pair<std::string_view, int>> seen;
    for (const auto& [character, label] : rows) {
        if (charIndex.emplace(character, static_cast<int>(chars.size())).second) chars.push_back(character);
        // label is in labels, so lower_bound lands on it exactly and gives its class index.
        const int index = static_cast<int>(std::lower_bound(labels.begin(), labels.end(), label) - labels.begin());
        // A repeated character and label pair adds no second candidate.
        if (seen.emplace(character, index).second) candidatesByChar[character].push_back(index);
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& fileURL) {
    return MandarinPolyphoneCatalog(MandarinFile::utf8Contents(fileURL));
}

// nullptr means the character is not in the catalog; the pointer refers into the catalog's own
// map.
const std::vector<int>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidatesByChar.find(std::string(character));
    return found == candidatesByChar.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(int label) const {
    // An index outside the label list gives nullopt rather than throwing.
    if (label < 0 || static_cast<size_t>(label) >= labels.size()) return std::nullopt;
    return labels[static_cast<size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(int label) const {
    const auto text = bopomofo(label);
    if (!text) return std::nullopt;
    return toneDigitForm(*text);
}

// Example: "ㄏㄠˇ" gives "ㄏㄠ3", a label ending in "˙" gets 5, and a label with no mark gets "1"
// appended; an empty label stays empty.
std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view label) {
    if (label.empty()) return std::string(label);
    static constexpr std::array<std::pair<std::string_view, char>, 4> marks = {
        {{"ˊ", '2'}, {"ˇ", '3'}, {"ˋ", '4'}, {"˙", '5'}}};
    for (const auto& [mark, digit] : marks)
        if (label.ends_with(mark)) return std::string(label.substr(0, label.size() - mark.size())) + digit;
    return std::string(label) + '1';
}

}  // namespace vocalith
