#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vocalith {

// The LuxTts English front end: text to one IPA phoneme string, from a pronunciation lexicon, auxiliary
// tables (phrases, homographs, word classes, letter names) and fixed rules. Immutable once built, so it
// may be shared between threads.
class LuxTtsG2p {
  public:
    // One lexicon line: the pronunciation variants of one word.
    struct Row {
        std::string mid;
        std::optional<std::string> final, unstr, vowel, pause, start, rvar;
    };
    struct PhraseEntry {
        std::optional<std::string> mid, midcap, final, vowel, start, startcap, rvar;
        bool atEndOnly = false;
    };
    // One element of a clause.
    struct Item {
        enum class Kind { word, hyph, literal };
        Kind kind = Kind::word;
        std::string text;                // the word or the ready pronunciation
        std::vector<std::string> parts;  // the parts of a hyphenated compound
        static Item word(std::string text) { return {Kind::word, std::move(text), {}}; }
        static Item hyph(std::vector<std::string> parts) { return {Kind::hyph, {}, std::move(parts)}; }
        static Item literal(std::string text) { return {Kind::literal, std::move(text), {}}; }
    };
    // What the clause phonemizer knows about a word's surroundings.
    struct Context {
        std::optional<std::string> flag;  // homograph key: "verb", "past" or "noun"
        bool atEnd = false;
        bool atStart = false;
        std::optional<std::string> nextFirstPhone;  // one character
        bool nextIsBreak = false;
        bool stressedAfter = false;
    };
    // A token of the text with its place, in Unicode scalars of the normalised text.
    struct RawToken {
        std::string text;
        size_t start = 0;
        size_t end = 0;
    };

    static constexpr const char* lexiconResourceName = "luxtts_en_us_lexicon.tsv.zz";
    static constexpr const char* auxResourceName = "luxtts_en_us_g2p_aux.json";

    // From the library's resource files; LuxTtsError::tokenizerFailed("bundled G2P resources missing")
    // when either is absent.
    LuxTtsG2p();
    LuxTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL);

    // The whole text to phonemes; never fails.
    std::string phonemize(std::string_view text) const;
    std::string phonemizeNormalized(std::string_view text) const;
    static std::vector<RawToken> rawTokens(std::string_view text);

    // One pronunciation per unit of the clause (entries may be empty).
    std::vector<std::string> phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                             const std::vector<bool>& breakBefore) const;

    const Row* lookup(std::string_view word) const;
    std::string selectWord(std::string_view word, const Context& context) const;
    std::string selectHyph(const std::vector<std::string>& parts, const Context& context) const;
    std::string oovPron(std::string_view word) const;
    std::string spellLetters(std::string_view word) const;
    static std::string suffixS(std::string_view pronunciation);
    static std::string letterNameWithStress(std::string_view name, std::string_view mark);
    static std::vector<std::string> camelParts(std::string_view word);
    static std::optional<std::string> firstPhone(std::string_view pronunciation);

    const std::unordered_map<std::string, Row>& entries() const { return entries_; }
    const std::unordered_map<std::string, PhraseEntry>& phrases() const { return phrases_; }
    int maxPhraseLength() const { return maxPhraseLength_; }
    const std::unordered_map<std::string, std::unordered_map<std::string, std::string>>& homographs() const {
        return homographs_;
    }
    const std::unordered_set<std::string>& verbf() const { return verbf_; }
    const std::unordered_set<std::string>& verbsf() const { return verbsf_; }
    const std::unordered_set<std::string>& nounf() const { return nounf_; }
    const std::unordered_set<std::string>& pastf() const { return pastf_; }
    const std::unordered_set<std::string>& verbextend() const { return verbextend_; }
    const std::unordered_set<std::string>& pauseWords() const { return pauseWords_; }
    const std::unordered_set<std::string>& allcapsWords() const { return allcapsWords_; }
    const std::unordered_map<std::string, std::string>& letters() const { return letters_; }

    static bool isClausePunct(std::string_view character);
    static bool isVowel(std::string_view character);

  private:
    struct Choice {
        std::string pronunciation;
        bool reduced = false;
    };
    enum class RowRules { all, compoundTail };
    Choice selectWordChoice(std::string_view word, const Context& context) const;
    Choice applyRow(const Row& row, const Context& context, RowRules rules) const;
    std::optional<std::string> capitalsSpelling(std::string_view word) const;
    std::string oovPron(std::string_view word, int depth) const;
    // The word with every right single quotation mark made an apostrophe.
    static std::string straightApostrophes(std::string_view word);

    std::unordered_map<std::string, Row> entries_;
    std::unordered_map<std::string, PhraseEntry> phrases_;
    int maxPhraseLength_ = 0;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> homographs_;
    std::unordered_set<std::string> verbf_, verbsf_, nounf_, pastf_, verbextend_, pauseWords_, allcapsWords_;
    std::unordered_map<std::string, std::string> letters_;
};

}  // namespace vocalith
