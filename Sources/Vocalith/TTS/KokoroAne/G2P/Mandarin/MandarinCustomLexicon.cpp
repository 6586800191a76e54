/*
 * Holds user-supplied Mandarin pronunciations, read from text lines or maps. parse splits each
 * line into whitespace-separated fields, the word followed by its tokens. The string-map
 * constructor turns each token into either a Bopomofo, marked by a leading '@' and checked
 * character by character, or a pinyin Syllable that must parse and encode. index() rebuilds the
 * trie and the longest key length whenever entries_ is set. longestMatch uses the trie for the
 * length and then fetches the tokens. Every error is inputProcessingFailed with a common prefix.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"

#include <algorithm>
#include <unordered_set>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinFile.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

const std::string prefix = "MandarinCustomLexicon: ";

KokoroAneError failure(const std::string& text) { return KokoroAneError::inputProcessingFailed(prefix + text); }

// The allowed set is every character of every initial and final symbol, the tone digits 1 to 5 and
// the allowed punctuation; it is built on first use.
const std::unordered_set<std::string>& allowedBopomofo() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> out;
        for (const auto* table : {&MandarinBopomofoMap::initialMap(), &MandarinBopomofoMap::finalMap()})
            for (const auto& [key, symbol] : *table)
                for (std::string_view c : TtsText::characters(symbol)) out.emplace(c);
        for (char digit = '1'; digit <= '5'; ++digit) out.emplace(1, digit);
        for (char32_t c : MandarinBopomofoMap::allowedPunctuation()) out.insert(TtsText::utf8(c));
        return out;
    }();
    return set;
}

// "@ㄓ4" becomes Bopomofo "ㄓ4", while "zi4" becomes a Syllable only if it parses as base plus tone
// digit. The encode call with erhua off only proves the syllable is encodable; its result is
// discarded.
MandarinCustomLexicon::Token token(const std::string& word, const std::string& text) {
    if (text.empty()) throw failure("'" + word + "' has an empty token");
    if (text.front() == '@') {
        const std::string symbols = text.substr(1);
        if (symbols.empty()) throw failure("'" + word + "' has a bare '@' token");
        for (std::string_view c : TtsText::characters(symbols))
            if (!allowedBopomofo().contains(std::string(c)))
                throw failure("'" + word + "' bopomofo token contains char '" + std::string(c) +
                              "' that is not in the v1.1-zh vocab");
        return MandarinCustomLexicon::Bopomofo{symbols};
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(text);
    if (!syllable)
        throw failure("'" + word + "' has invalid pinyin token '" + text + "' (expected base+tone-digit, e.g. 'zi4')");
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false))
        throw failure("'" + word + "' token '" + text + "' parsed but MandarinBopomofoMap can't encode it");
    return *syllable;
}

// Splits on any whitespace scalar and collapses runs of it, so "字  zi4" gives two fields and a
// line of only blanks gives none.
std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    std::string current;
    for (char32_t c : TtsText::scalars(line)) {
        if (TtsText::isWhiteSpace(c)) {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            current += TtsText::utf8(c);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

}  // namespace

MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) : entries_(std::move(entries)) { index(); }

// Rejects an empty word or a word without tokens; one bad token stops the whole build.
MandarinCustomLexicon::MandarinCustomLexicon(const std::unordered_map<std::string, std::vector<std::string>>& entries) {
    for (const auto& [word, tokens] : entries) {
        if (word.empty()) throw failure("empty word");
        if (tokens.empty()) throw failure("'" + word + "' has no tokens");
        std::vector<Token> read;
        read.reserve(tokens.size());
        for (const std::string& text : tokens) read.push_back(token(word, text));
        entries_.emplace(word, std::move(read));
    }
    index();
}

// Starts again from an empty trie, so the trie and maxKeyCharCount_ always describe the current
// entries_.
void MandarinCustomLexicon::index() {
    words_ = MandarinCharacterTrie();
    maxKeyCharCount_ = 0;
    for (const auto& [word, tokens] : entries_) {
        const auto characters = TtsText::characters(word);
        words_.insert(characters);
        maxKeyCharCount_ = std::max(maxKeyCharCount_, static_cast<int>(characters.size()));
    }
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
    const std::string bytes = MandarinFile::contents(file);
    // Validity is checked here so that the error can name the file before parsing.
    if (!MandarinFile::isValidUtf8(bytes)) throw failure("file is not valid UTF-8 at " + file.string());
    return parse(bytes);
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::unordered_map<std::string, std::vector<std::string>> read;
    size_t lineNumber = 0;
    // Every line is counted, blank and comment lines included, so the numbers in messages match
    // the file.
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view raw = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // Files written on Windows end their lines in CRLF.
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        // Trimming comes first, so an indented "#" line is still a comment.
        const std::string line = TtsText::trimmedBlanks(raw);
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> parts = fields(line);
        if (parts.size() < 2) throw failure("line " + std::to_string(lineNumber) + " has no tokens: '" + line + "'");
        // A repeated word is an error, not an overwrite.
        if (read.contains(parts.front()))
            throw failure("duplicate word '" + parts.front() + "' on line " + std::to_string(lineNumber));
        std::string word = std::move(parts.front());
        parts.erase(parts.begin());
        read.emplace(std::move(word), std::move(parts));
    }
    return MandarinCustomLexicon(read);
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(std::span<const std::string_view> characters,
                                                                                 size_t start) const {
    if (entries_.empty() || start >= characters.size()) return std::nullopt;
    const size_t longest = words_.longestMatch(characters, start);
    if (longest == 0) return std::nullopt;
    std::string word;
    // The trie reports only a length, so the word is rebuilt from its characters to fetch the
    // tokens.
    for (size_t k = 0; k < longest; ++k) word += characters[start + k];
    const auto found = entries_.find(word);
    if (found == entries_.end()) return std::nullopt;
    return Match{longest, found->second};
}

// Copies this lexicon's entries, then overlays the other's, and the constructor reindexes the
// result.
MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    Entries all = entries_;
    for (const auto& [word, tokens] : other.entries_) all.insert_or_assign(word, tokens);
    return MandarinCustomLexicon(std::move(all));
}

}  // namespace vocalith
