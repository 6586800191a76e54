/*
 * Turns French text into one phoneme string in two passes over tokens. tokenize splits the text
 * into letter runs and single punctuation tokens, each remembering whether whitespace preceded it.
 * The first pass turns each word into an Item: it tries fixed phrases, spelled acronyms and elided
 * prefixes, picks a stress level from the function-word sets, and pronounces the rest through the
 * caller's Lookup via wordPhonemes or compound. The second pass adds liaison consonants before
 * vowel-initial words, and join lays the pieces out with spaces. FrenchG2P calls phonemize twice
 * with different Lookups, the first time to gather the words its lexicon lacks.
 */
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchPhonology.hpp"

#include <unordered_map>
#include <unordered_set>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

using Stress = FrenchPhonology::Stress;

// A run of whole-word tokens matched case-insensitively and replaced by fixed phonemes, which
// already carry their stress marks and skip mapToEspeak.
struct Phrase {
    std::vector<std::string> words;
    std::string phonemes;
};

// Tried in this order and the first full match wins; c'est-à-dire and etc are single tokens, the
// others span several.
const std::vector<Phrase>& phrases() {
    static const std::vector<Phrase> rows = {{{"tout", "le", "monde"}, "tulmˈɔ̃d"},
                                             {{"parce", "que"}, "paʁskˌə"},
                                             {{"est-ce", "que"}, "ɛs kə"},
                                             {{"c'est-à-dire"}, "sɛtadˈiʁ"},
                                             {{"etc"}, "ɛtseteʁˈa"}};
    return rows;
}

using Table = std::unordered_map<std::string, std::string>;
using Set = std::unordered_set<std::string>;

// Checked before either lexicon against the exact string given; the results are unmapped, so they
// go through mapToEspeak and take stress from the caller, and none starts with ʼ, so none is ever
// flagged h aspiré.
const Table& citationOverrides() {
    static const Table table = {{"est", "ɛ"}, {"plus", "ply"}, {"tous", "tu"}, {"un", "œ̃"},  {"six", "sis"},
                                {"dix", "dis"}, {"fils", "fis"}, {"y", "i"},    {"os", "ɔs"},  {"ai", "e"},
                                {"es", "ɛ"},   {"as", "a"},     {"eu", "y"},    {"eus", "y"},  {"eut", "y"},
                                {"août", "ut"}, {"ces", "se"},   {"pays", "pɛi"}};
    return table;
}

// Keys are single lowercase unaccented letters, so spell skips any other character without a
// sound.
const Table& letterNames() {
    static const Table table = {{"a", "a"},  {"b", "be"}, {"c", "se"},      {"d", "de"},  {"e", "ə"},   {"f", "ɛf"},
                                {"g", "ʒe"}, {"h", "aʃ"}, {"i", "i"},       {"j", "ʒi"},  {"k", "ka"},  {"l", "ɛl"},
                                {"m", "ɛm"}, {"n", "ɛn"}, {"o", "o"},       {"p", "pe"},  {"q", "ky"},  {"r", "ɛʁ"},
                                {"s", "ɛs"}, {"t", "te"}, {"u", "y"},       {"v", "ve"},  {"w", "dubləve"},
                                {"x", "iks"}, {"y", "iɡʁɛk"}, {"z", "zɛd"}};
    return table;
}

// Elided forms without their apostrophe, mapped to their sound; phonemize puts the value in front
// of the following word with no stress.
const Table& elisionPrefixes() {
    static const Table table = {{"jusqu", "ʒysk"}, {"lorsqu", "lɔʁsk"}, {"puisqu", "pɥisk"}, {"quoiqu", "kwak"},
                                {"qu", "k"},       {"l", "l"},          {"d", "d"},          {"j", "ʒ"},
                                {"m", "m"},        {"n", "n"},          {"s", "s"},          {"t", "t"},
                                {"c", "s"}};
    return table;
}

// Inside a compound, je and ce shrink to a bare consonant: with a Lookup built on lookup, est-ce
// gives ɛ from the citation table plus s, that is ɛs.
const Table& reducedClitics() {
    static const Table table = {{"je", "ʒ"}, {"ce", "s"}};
    return table;
}

// Pronouns after a hyphen, pronounced with no stress.
const Set& unstressedClitics() {
    static const Set set = {"il", "ils", "on", "vous", "nous", "tu", "le", "la", "les", "en", "y", "lui", "leur"};
    return set;
}

// Function words that get no stress unless a pause mark follows; the set also holds the bare
// elision heads such as l, d and jusqu.
const Set& unstressedWords() {
    static const Set set = {
        "de",     "les",    "la",    "et",     "le",     "des",    "à",      "un",     "est",   "du",     "en",
        "une",    "que",    "qui",   "a",      "il",     "pour",   "dans",   "plus",   "sur",   "au",     "ce",
        "ou",     "se",     "qu",    "leur",   "aux",    "par",    "comme",  "mais",   "autres", "vous",  "ne",
        "tout",   "y",      "ils",   "on",     "leurs",  "peu",    "tous",   "son",    "elle",  "cette",  "car",
        "ces",    "sa",     "autre", "elles",  "toute",  "ses",    "chaque", "sans",   "sous",  "nous",   "entre",
        "très",   "nos",    "dont",  "où",     "vos",    "tel",    "quand",  "lors",   "vers",  "eu",     "toutes",
        "tels",   "près",   "non",   "celles", "furent", "me",     "ceux",   "notre",  "quel",  "cet",    "telle",
        "quelle", "je",     "ni",    "mes",    "chez",   "ça",     "quant",  "dès",    "votre", "faut",   "sommes",
        "l",      "d",      "j",     "m",      "n",      "s",      "t",      "c",      "jusqu", "lorsqu", "puisqu",
        "te",     "tu",     "mon",   "ma",     "ton",    "ta",     "pas",    "contre"};
    return set;
}

// Words given secondary stress, which is likewise raised to primary before a pause mark.
const Set& secondaryWords() {
    static const Set set = {"avec",   "aussi",  "plusieurs", "cela",   "ainsi",   "beaucoup", "après",
                            "plupart", "quelques", "encore", "soit",   "assez",   "parmi",    "toujours",
                            "afin",   "presque", "alors",    "avant",  "mieux",   "durant",   "tandis",
                            "rien",   "depuis", "comment",   "quelque", "néanmoins", "jamais", "loin",
                            "autour", "toutefois", "lorsque", "puisque", "lui"};
    return set;
}

// A following token from this set raises an unstressed or secondary word to primary; the end of
// the text counts as one through the "." default in phonemize.
const Set& pauseMarks() {
    static const Set set = {",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
    return set;
}

bool isLetter(std::string_view character) { return TtsText::isAlphabetic(TtsText::firstScalar(character)); }

bool has(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// Pieces between the given separator bytes, empty ones dropped.
std::vector<std::string> cut(std::string_view text, std::string_view separators) {
    std::vector<std::string> pieces;
    std::string current;
    for (char c : text) {
        if (separators.find(c) != std::string_view::npos) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

// word holds the lowercased key that applyLiaison reads, hAspire blocks liaison into this item
// from the item before, and a non-word item keeps its punctuation in phonemes.
struct Item {
    bool isWord = false;
    std::string phonemes;
    std::string word;
    bool hAspire = false;
    bool spaceBefore = false;
};

// Q with a hyphen: its parts, each with its own stress and liaison inside the compound.
FrenchPhonology::WordPhonemes compound(const std::string& q, const FrenchPhonology::Lookup& lookup) {
    std::vector<FrenchPhonology::WordPhonemes> parts;
    const std::vector<std::string> pieces = cut(q, "-");
    for (size_t k = 0; k < pieces.size(); ++k) {
        const std::string& part = pieces[k];
        if (k == 0)
            parts.push_back(FrenchPhonology::wordPhonemes(
                part, unstressedWords().count(part) != 0 ? Stress::none : Stress::primary, lookup));
        else if (part == "t")
            parts.push_back({"t", false});
        else if (const auto reduced = reducedClitics().find(part); reduced != reducedClitics().end())
            parts.push_back({reduced->second, false});
        else if (unstressedClitics().count(part) != 0)
            parts.push_back(FrenchPhonology::wordPhonemes(part, Stress::none, lookup));
        else
            parts.push_back(FrenchPhonology::wordPhonemes(
                part, part == "moi" || part == "toi" ? Stress::secondary : Stress::primary, lookup));
    }
    FrenchPhonology::WordPhonemes out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k + 1 < parts.size() && !parts[k + 1].hAspire && FrenchPhonology::startsWithVowel(parts[k + 1].phonemes))
            parts[k].phonemes = FrenchPhonology::applyLiaison(pieces[k], parts[k].phonemes);
        out.phonemes += parts[k].phonemes;
    }
    if (!parts.empty()) out.hAspire = parts.front().hAspire;
    return out;
}

}  // namespace

// Walks grapheme clusters: a word is a letter run that continues across a single apostrophe or
// hyphen when a letter follows, so l'homme is one token. Digits and underscores vanish without a
// token, whitespace only sets spaceBefore on the next token, and any other cluster becomes its own
// non-word token.
std::vector<FrenchPhonology::Token> FrenchPhonology::tokenize(std::string_view text) {
    const auto characters = TtsText::characters(text);
    std::vector<Token> tokens;
    bool spaceSeen = false;
    size_t i = 0;
    while (i < characters.size()) {
        const std::string_view character = characters[i];
        const char32_t first = TtsText::firstScalar(character);
        if (TtsText::isWhiteSpace(first)) {
            spaceSeen = true;
            ++i;
        } else if (TtsText::isAlphabetic(first)) {
            size_t j = i;
            while (j < characters.size() && isLetter(characters[j])) ++j;
            while (j + 1 < characters.size() && (characters[j] == "'" || characters[j] == "-") &&
                   isLetter(characters[j + 1])) {
                ++j;
                while (j < characters.size() && isLetter(characters[j])) ++j;
            }
            // A trailing apostrophe stays on the word, as in jusqu', so phonemize can treat it as
            // an elided form written apart from the next word.
            if (j < characters.size() && characters[j] == "'") ++j;
            std::string word;
            for (size_t k = i; k < j; ++k) word += characters[k];
            tokens.push_back({std::move(word), true, spaceSeen});
            spaceSeen = false;
            i = j;
        } else if (TtsText::isNumeric(first) || character == "_") {
            ++i;
        } else {
            tokens.push_back({std::string(character), false, spaceSeen});
            spaceSeen = false;
            ++i;
        }
    }
    return tokens;
}

// Returns how many tokens the first matching phrase spans, with its phonemes; every spanned token
// must be a word, and a phrase longer than the tokens left is skipped before any is read.
std::optional<std::pair<size_t, std::string>> FrenchPhonology::matchPhrase(const std::vector<Token>& tokens, size_t at) {
    for (const Phrase& phrase : phrases()) {
        const size_t n = phrase.words.size();
        if (at >= tokens.size() || tokens.size() - at < n) continue;
        bool matches = true;
        for (size_t k = 0; k < n && matches; ++k)
            matches = tokens[at + k].isWord && TtsText::lowercased(tokens[at + k].text) == phrase.words[k];
        if (matches) return std::make_pair(n, phrase.phonemes);
    }
    return std::nullopt;
}

// Spelled only when the token is all capitals and has at least one cased letter. A single capital
// is spelled if it has a letter name, except A and Y, which are read as words; two to five
// capitals are spelled only with no vowel letter among them, so SNCF is spelled and ONU is read.
bool FrenchPhonology::isSpelledAcronym(std::string_view token) {
    const std::string lower = TtsText::lowercased(token);
    if (TtsText::uppercased(token) != token || lower == token) return false;
    const auto characters = TtsText::characters(token);
    if (characters.size() == 1) {
        const auto lowerCharacters = TtsText::characters(lower);
        return !lowerCharacters.empty() && letterNames().count(std::string(lowerCharacters[0])) != 0 &&
               token != "A" && token != "Y";
    }
    if (characters.size() < 2 || characters.size() > 5) return false;
    static const auto vowels = TtsText::characters("AEIOUYÀÂÉÈÊËÎÏÔÛÙÜ");
    for (std::string_view character : characters)
        for (std::string_view vowel : vowels)
            if (character == vowel) return false;
    return true;
}

// sncf gives ˌɛsˌɛnsˌeˈɛf: each letter name takes secondary stress before its last vowel, and the
// final one takes primary stress.
std::string FrenchPhonology::spell(std::string_view word) {
    std::vector<std::string> names;
    for (std::string_view character : TtsText::characters(word))
        if (const auto name = letterNames().find(std::string(character)); name != letterNames().end())
            names.push_back(name->second);
    std::string out;
    for (size_t k = 0; k < names.size(); ++k)
        out += k + 1 < names.size() ? addStress(names[k], Stress::secondary) : addStress(names[k], Stress::primary);
    return out;
}

// Tries the citation overrides by exact string, then the case-sensitive lexicon, then the
// lowercased one; lexicon hits are mapped and carry the h-aspiré flag of the lowercased word.
std::optional<FrenchPhonology::Pronunciation> FrenchPhonology::lookup(const std::string& word,
                                                                     const KokoroAneLexicon& lexicon) {
    if (const auto it = citationOverrides().find(word); it != citationOverrides().end())
        return Pronunciation::unmapped(it->second);
    const std::string lower = TtsText::lowercased(word);
    const bool hAspire = lexicon.hAspireWords.count(lower) != 0;
    if (const auto it = lexicon.caseSensitive.find(word); it != lexicon.caseSensitive.end())
        return Pronunciation::mapped(it->second, hAspire);
    if (const auto it = lexicon.lower.find(lower); it != lexicon.lower.end()) return Pronunciation::mapped(it->second, hAspire);
    return std::nullopt;
}

// On a miss, a word with no hyphen or apostrophe gives empty phonemes, while one with either is
// looked up piece by piece without stress and the joined result is stressed once, a missing piece
// adding nothing. An unmapped hit goes through mapToEspeak and is flagged h aspiré when it starts
// with ʼ; a mapped hit keeps its own marks only if primary stress is wanted and it already has ˈ,
// otherwise its marks give way to the requested level.
FrenchPhonology::WordPhonemes FrenchPhonology::wordPhonemes(const std::string& word, Stress stress, const Lookup& lookup) {
    const std::optional<Pronunciation> found = lookup(word);
    if (!found) {
        if (!has(word, '-') && !has(word, '\'')) return {};
        std::string joined;
        for (const std::string& piece : cut(word, "-'")) joined += wordPhonemes(piece, Stress::none, lookup).phonemes;
        return {addStress(joined, stress), false};
    }
    if (found->kind == Pronunciation::Kind::unmapped)
        return {addStress(mapToEspeak(found->phonemes, word), stress), found->phonemes.rfind("ʼ", 0) == 0};
    if (stress == Stress::primary && found->phonemes.find("ˈ") != std::string::npos) return {found->phonemes, found->hAspire};
    return {addStress(stripStress(found->phonemes), stress), found->hAspire};
}

// One space goes before a piece when output already exists and either two words meet or whitespace
// came before this piece or before an empty piece skipped since the last output; punctuation typed
// against a word stays attached.
std::string FrenchPhonology::join(const std::vector<Piece>& pieces) {
    std::string result;
    bool previousWasWord = false;
    bool pendingSpace = false;
    for (const Piece& piece : pieces) {
        pendingSpace = pendingSpace || piece.spaceBefore;
        if (piece.text.empty()) continue;
        if (!result.empty() && (pendingSpace || (piece.isWord && previousWasWord))) result += ' ';
        result += piece.text;
        previousWasWord = piece.isWord;
        pendingSpace = false;
    }
    return result;
}

std::string FrenchPhonology::phonemize(std::string_view text, const IsLexiconEntry& isLexiconEntry,
                                       const Lookup& lookup) {
    // Composing the text and rewriting curly apostrophes and guillemets means the tokenizer only
    // has to handle the ASCII apostrophe, and the pause set sees guillemets as curly quotes.
    std::string prepared = TtsText::composed(text);
    prepared = TtsText::replacingAll(std::move(prepared), "’", "'");
    prepared = TtsText::replacingAll(std::move(prepared), "«", "“");
    prepared = TtsText::replacingAll(std::move(prepared), "»", "”");
    const std::vector<Token> tokens = tokenize(prepared);

    std::vector<Item> items;
    // Number of following tokens already consumed by a matched phrase.
    size_t skip = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        if (skip > 0) {
            --skip;
            continue;
        }
        if (!token.isWord) {
            items.push_back({false, token.text, "", false, token.spaceBefore});
            continue;
        }
        if (const auto phrase = matchPhrase(tokens, i)) {
            // A phrase item's word is its last token lowercased, so liaison after tout le monde is
            // judged on monde.
            items.push_back({true, phrase->second, TtsText::lowercased(tokens[i + phrase->first - 1].text), false,
                             token.spaceBefore});
            skip = phrase->first - 1;
            continue;
        }
        std::string lower = TtsText::lowercased(token.text);
        // Trailing apostrophes are stripped here; endedWithApostrophe records that the word was an
        // elided form written apart from the next word.
        const bool endedWithApostrophe = !lower.empty() && lower.back() == '\'';
        while (!lower.empty() && lower.back() == '\'') lower.pop_back();

        // Tested on the original casing, before any elision handling.
        if (isSpelledAcronym(token.text)) {
            items.push_back({true, spell(lower), lower, false, token.spaceBefore});
            continue;
        }

        std::string prefix;
        std::string q = lower;
        // A bare l' becomes just its prefix with nothing after it. An inner apostrophe splits the
        // word only when the whole word is not a lexicon entry and the part before the first
        // apostrophe is an elision head, so l'homme becomes prefix l plus homme.
        if (endedWithApostrophe && elisionPrefixes().count(lower) != 0) {
            prefix = elisionPrefixes().at(lower);
            q.clear();
        } else if (has(lower, '\'') && !isLexiconEntry(lower)) {
            const size_t apostrophe = lower.find('\'');
            const std::string head = lower.substr(0, apostrophe);
            if (const auto it = elisionPrefixes().find(head); it != elisionPrefixes().end()) {
                prefix = it->second;
                q = lower.substr(apostrophe + 1);
            }
        }

        // If q still begins with an elided head, as when the whole word was a lexicon entry, key
        // drops it so stress and liaison follow the word after the apostrophe.
        std::string key = q;
        if (const size_t apostrophe = q.find('\''); apostrophe != std::string::npos &&
                                                    elisionPrefixes().count(q.substr(0, apostrophe)) != 0)
            key = q.substr(apostrophe + 1);

        Stress stress = unstressedWords().count(key) != 0  ? Stress::none
                        : secondaryWords().count(key) != 0 ? Stress::secondary
                                                           : Stress::primary;
        // After the last token next is ".", so a function word at the end of the text is stressed.
        const std::string next = i + 1 < tokens.size() ? tokens[i + 1].text : ".";
        if (stress != Stress::primary && pauseMarks().count(next) != 0) stress = Stress::primary;

        WordPhonemes pronounced;
        // Only a primary-stressed hyphenated word is split by compound; an unstressed one goes to
        // wordPhonemes whole.
        if (has(q, '-') && stress == Stress::primary) pronounced = compound(q, lookup);
        else if (!q.empty()) pronounced = wordPhonemes(q, stress, lookup);
        // The prefix is mapped with an empty spelling and gets no stress, and the item keeps the
        // h-aspiré flag of the word that follows the prefix.
        if (!prefix.empty()) pronounced.phonemes = mapToEspeak(prefix, "") + pronounced.phonemes;
        items.push_back({true, std::move(pronounced.phonemes), std::move(key), pronounced.hAspire, token.spaceBefore});
    }

    std::vector<Piece> pieces;
    pieces.reserve(items.size());
    for (size_t k = 0; k < items.size(); ++k) {
        const Item& item = items[k];
        if (!item.isWord) {
            pieces.push_back({false, item.phonemes, item.spaceBefore});
            continue;
        }
        // Liaison needs the very next item to be a word that starts with a vowel or glide and is
        // not h aspiré, so punctuation, an unknown word with empty phonemes, or an h-aspiré word
        // blocks it.
        const bool liaison = k + 1 < items.size() && items[k + 1].isWord && !items[k + 1].hAspire &&
                             startsWithVowel(items[k + 1].phonemes);
        pieces.push_back({true, liaison ? applyLiaison(item.word, item.phonemes) : item.phonemes, item.spaceBefore});
    }
    return join(pieces);
}

}  // namespace vocalith
