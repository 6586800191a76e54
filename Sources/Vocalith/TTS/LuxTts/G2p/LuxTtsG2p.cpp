/*
 * Loads the lexicon and auxiliary tables that the G2P reads, and holds small shared helpers. The
 * lexicon is a raw-deflated, tab-separated file with one word per line, its mid form and up to six
 * optional variants. The aux file is JSON holding phrases, homographs, flag word lists and letter
 * names. The aux JSON is checked for shape first, so a malformed table throws before any aux table
 * is filled.
 */
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"

#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/Shared/TtsDeflate.hpp"
#include "Vocalith/TTS/Shared/TtsFile.hpp"
#include "Vocalith/TTS/Shared/TtsResources.hpp"

namespace vocalith {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The lexicon inflates to about 4 MB from under 1 MB; a stream far beyond that is not a lexicon, and
// is refused before it fills memory. The aux tables are a few kilobytes.
constexpr size_t maxInflatedBytes = size_t{64} << 20;
// Cap on the bytes read from either file before inflation.
constexpr size_t maxFileBytes = size_t{64} << 20;

bool isValidUtf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    // U8_NEXT takes int32 lengths, so longer text is refused; U8_NEXT yields a negative scalar for
    // an ill-formed sequence.
    if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// Keeps empty pieces and always returns at least one: "a\t\tb" gives "a", "" and "b", and a
// trailing separator adds an empty last piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        pieces.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

[[noreturn]] void malformedAux() {
    throw LuxTtsError::tokenizerFailed("malformed G2P aux JSON");
}

std::optional<std::string> stringMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A missing list gives an empty set; its elements are checked to be strings before this is called.
std::unordered_set<std::string> wordList(const Json& flagSets, const char* name) {
    std::unordered_set<std::string> words;
    const auto found = flagSets.find(name);
    if (found == flagSets.end()) return words;
    for (const Json& word : *found) words.insert(word.get<std::string>());
    return words;
}

}  // namespace

// Builds an instance from the located paths and assigns it, so any load error thrown there
// propagates from here.
LuxTtsG2p::LuxTtsG2p() {
    const auto lexicon = TtsResources::locate(lexiconResourceName);
    const auto aux = TtsResources::locate(auxResourceName);
    if (!lexicon || !aux) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
    *this = LuxTtsG2p(*lexicon, *aux);
}

LuxTtsG2p::LuxTtsG2p(const fs::path& lexiconURL, const fs::path& auxURL) {
    std::string text;
    try {
        text = TtsDeflate::inflateRaw(TtsFile::readAll(lexiconURL, maxFileBytes), maxInflatedBytes);
    } catch (const TtsDeflate::Failure& failure) {
        throw LuxTtsError::tokenizerFailed(std::string("cannot decompress lexicon: ") + failure.what());
    }
    if (!isValidUtf8(text)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");
    entries_.reserve(140000);
    for (const std::string_view line : split(text, '\n')) {
        if (line.empty()) continue;
        const auto fields = split(line, '\t');
        // Lines with fewer than two fields are skipped. Fields 2 to 7 fill final, unstr, vowel,
        // pause, start and r in that order; extra fields are ignored and empty ones stay unset. A
        // repeated word replaces the earlier row.
        if (fields.size() < 2) continue;
        Row row;
        row.mid = std::string(fields[1]);
        std::optional<std::string>* columns[] = {&row.final, &row.unstr, &row.vowel,
                                                 &row.pause, &row.start, &row.rvar};
        for (size_t column = 2; column < fields.size() && column < 8; ++column)
            if (!fields[column].empty()) *columns[column - 2] = std::string(fields[column]);
        entries_.insert_or_assign(std::string(fields[0]), std::move(row));
    }

    // Every table is validated before any is read, so the later get calls cannot meet the wrong
    // type.
    const Json aux = Json::parse(TtsFile::readAll(auxURL, maxFileBytes));
    if (!aux.is_object()) malformedAux();
    for (const char* key : {"phrases", "homographs", "flag_sets", "letters"})
        if (!aux.contains(key) || !aux.at(key).is_object()) malformedAux();
    for (const auto& [key, value] : aux.at("phrases").items())
        if (!value.is_object()) malformedAux();
    for (const auto& [word, forms] : aux.at("homographs").items()) {
        if (!forms.is_object()) malformedAux();
        for (const auto& [flag, form] : forms.items())
            if (!form.is_string()) malformedAux();
    }
    for (const auto& [name, list] : aux.at("flag_sets").items()) {
        if (!list.is_array()) malformedAux();
        for (const Json& word : list)
            if (!word.is_string()) malformedAux();
    }
    for (const auto& [letter, name] : aux.at("letters").items())
        if (!name.is_string()) malformedAux();

    for (const auto& [key, value] : aux.at("phrases").items()) {
        PhraseEntry entry;
        entry.mid = stringMember(value, "mid");
        entry.midcap = stringMember(value, "midcap");
        entry.final = stringMember(value, "final");
        entry.vowel = stringMember(value, "vowel");
        entry.start = stringMember(value, "start");
        entry.startcap = stringMember(value, "startcap");
        entry.rvar = stringMember(value, "r");
        // atEndOnly is set only when flags is an array of strings containing "$atend"; a
        // non-string element anywhere clears it.
        const auto flags = value.find("flags");
        if (flags != value.end() && flags->is_array()) {
            bool allStrings = true;
            bool atEnd = false;
            for (const Json& flag : *flags) {
                if (!flag.is_string())
                    allStrings = false;
                else if (flag.get<std::string>() == "$atend")
                    atEnd = true;
            }
            entry.atEndOnly = allStrings && atEnd;
        }
        // maxPhraseLength_ becomes the largest word count among phrase keys, which bounds the
        // clause pass's longest-match search.
        int words = 0;
        for (const std::string_view word : split(key, ' '))
            if (!word.empty()) ++words;
        maxPhraseLength_ = std::max(maxPhraseLength_, words);
        phrases_.emplace(key, std::move(entry));
    }
    const Json& flagSets = aux.at("flag_sets");
    verbf_ = wordList(flagSets, "verbf");
    verbsf_ = wordList(flagSets, "verbsf");
    nounf_ = wordList(flagSets, "nounf");
    pastf_ = wordList(flagSets, "pastf");
    verbextend_ = wordList(flagSets, "verbextend");
    pauseWords_ = wordList(flagSets, "pause");
    // Words from both the pause and brk lists become pause words.
    for (const std::string& word : wordList(flagSets, "brk")) pauseWords_.insert(word);
    allcapsWords_ = wordList(flagSets, "allcaps");
    // Removing abbrev words from allcaps lets capitalsSpelling spell them when they are written in
    // capitals.
    for (const std::string& word : wordList(flagSets, "abbrev")) allcapsWords_.erase(word);
    for (const auto& [word, forms] : aux.at("homographs").items())
        homographs_[word] = forms.get<std::unordered_map<std::string, std::string>>();
    for (const auto& [letter, name] : aux.at("letters").items()) letters_[letter] = name.get<std::string>();
}

std::string LuxTtsG2p::straightApostrophes(std::string_view word) {
    std::string result(word);
    size_t position = 0;
    // U+2019 is three bytes in UTF-8 and is replaced by a one-byte apostrophe; the search resumes
    // at the same offset.
    while ((position = result.find("\u2019", position)) != std::string::npos)
        result.replace(position, 3, "'");
    return result;
}

bool LuxTtsG2p::isClausePunct(std::string_view character) {
    // Only single ASCII bytes match, so "..." or a multibyte symbol is not clause punctuation.
    return character.size() == 1 && std::string_view(",.!?;:").find(character[0]) != std::string_view::npos;
}

bool LuxTtsG2p::isVowel(std::string_view character) {
    // Matches whole characters only, so a stress mark or a string of several phones is never a
    // vowel.
    static const std::unordered_set<std::string_view> vowels = {
        "a", "e", "i", "o", "u", "æ", "ɑ", "ɐ", "ɔ", "ə", "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ʉ", "ɒ", "ɚ", "ᵻ"};
    return vowels.count(character) > 0;
}

}  // namespace vocalith
