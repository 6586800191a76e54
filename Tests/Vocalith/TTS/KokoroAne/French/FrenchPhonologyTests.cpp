/*
 * Checks the stateless FrenchPhonology helpers: placing and removing stress marks, mapping
 * phonemes to eSpeak form, adding liaison consonants, splitting text into tokens, spotting
 * acronyms to spell out, and phonemizing whole text. The whole-text step gets two callbacks, one
 * saying whether a word is known and one giving its phonemes, which the local phonemize helper
 * builds from a small lexicon.
 */
#include <gtest/gtest.h>

#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchPhonology.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

using namespace vocalith;
using Stress = FrenchPhonology::Stress;

namespace {

// "haricots" is listed as aspirated h, and "bonjour" already carries a stress mark so the tests
// can check that the mark is kept.
KokoroAneLexicon phonologyLexicon() {
    KokoroAneLexicon lexicon;
    lexicon.lower = {{"les", "le"},   {"amis", "ami"}, {"ami", "ami"}, {"homme", "ɔm"}, {"à", "a"},          {"chats", "ʃa"},
                     {"oui", "wi"},   {"dis", "di"},   {"moi", "mwa"},  {"a", "a"},          {"il", "il"},
                     {"est", "e"},    {"haricots", "aʁiko"}, {"aujourd", "oʒuʁd"}, {"hui", "ɥi"},
                     {"bonjour", "bɔ̃ʒˈuʁ"}, {"petit", "pəti"}};
    lexicon.hAspireWords = {"haricots"};
    return lexicon;
}

// A word counts as known when it is found as written in caseSensitive or in lowercase in lower;
// its phonemes then come from FrenchPhonology::lookup.
std::string phonemize(const std::string& text) {
    const KokoroAneLexicon words = phonologyLexicon();
    return FrenchPhonology::phonemize(
        text,
        [&](const std::string& w) {
            return words.caseSensitive.count(w) != 0 || words.lower.count(TtsText::lowercased(w)) != 0;
        },
        [&](const std::string& w) { return FrenchPhonology::lookup(w, words); });
}

}  // namespace

TEST(FrenchPhonologyTest, StressMarks) {
    // A final schwa is passed over when another vowel comes before it: "ʁɔbə" gives 1 (ɔ), while
    // in "lə" the schwa is the only vowel and gives 1; no vowel gives -1.
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(U"lə"), 1);
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(U"ʁɔbə"), 1);
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(U"pst"), -1);
    EXPECT_EQ(FrenchPhonology::addStress("bɔ̃ʒuʁ", Stress::primary), "bɔ̃ʒˈuʁ");
    EXPECT_EQ(FrenchPhonology::addStress("bɔ̃ʒuʁ", Stress::secondary), "bɔ̃ʒˌuʁ");
    EXPECT_EQ(FrenchPhonology::addStress("bɔ̃ʒuʁ", Stress::none), "bɔ̃ʒuʁ");
    // With no vowel there is nowhere to put the mark, so the text comes back unchanged.
    EXPECT_EQ(FrenchPhonology::addStress("pst", Stress::primary), "pst");
    EXPECT_EQ(FrenchPhonology::stripStress("ˌɛsˈɛf"), "ɛsɛf");
    // Leading stress marks are skipped, and glides such as w and j count as vowel starts; an empty
    // string or one with only marks does not.
    for (const char* p : {"ˈami", "wazo", "jø"}) EXPECT_TRUE(FrenchPhonology::startsWithVowel(p)) << p;
    for (const char* p : {"", "ʁ", "ˈˌ"}) EXPECT_FALSE(FrenchPhonology::startsWithVowel(p)) << p;
}

TEST(FrenchPhonologyTest, MapToEspeak) {
    struct Case { const char* phonemes; const char* word; const char* expected; };
    // Cases with a spelled word exercise the rules that depend on spelling; those with an empty
    // word depend on the phonemes alone, for example ʼ and ‿ being dropped and g becoming ɡ.
    const Case cases[] = {
        {"ʼaʁ", "", "aʁ"},
        {"gɥig‿", "", "ɡyiɡ"},
        {"ɔptəniʁ", "obtenir", "ɔbtəniʁ"},   // spelled b before t
        {"pti", "petit", "pəti"},            // first-syllable schwa restored
        {"pʁmje", "premier", "pʁmje"},       // second letter is not e
        {"dt", "dette", "dt"},               // third and fourth letters equal
        {"bel", "belle", "bɛl"},
        {"teʁ", "terre", "tɛʁ"},
        {"œ̃bœʁo", "", "œ̃bøʁo"},             // nasal œ kept, œ before the stressed vowel closed
        {"bœf", "", "bœf"},
        {"bœv", "", "bøv"},                  // stressed œ before v closes
        {"ʒɔli", "joli", "ʒoli"},
        {"pɔʁte", "porter", "pɔʁte"},        // closed syllable keeps ɔ
        {"kɔmɑ̃se", "commencer", "kɔmɑ̃se"},  // o before a doubled consonant keeps ɔ
        {"samədi", "samedi", "samdi"},
        {"ʁəvəniʁ", "", "ʁəvniʁ"},           // the schwa at index 1 stays
        {"bɔɲ", "", "bɔɲ"},
        {"baɲ", "", "banj"},
        {"aɲo", "", "anjo"},
        {"kot", "côte", "koːt"},
        {"tʁija", "", "tʁia"},
    };
    for (const Case& c : cases) EXPECT_EQ(FrenchPhonology::mapToEspeak(c.phonemes, c.word), c.expected) << c.phonemes;
}

TEST(FrenchPhonologyTest, LiaisonConsonants) {
    struct Case { const char* word; const char* phonemes; const char* expected; };
    // Observed examples: s and x give z, n gives n, a silent t or the -ent ending gives t, f
    // becomes v, and p is added; avis, an, sept and chat get nothing, and only the part after an
    // apostrophe counts (l'un gives n).
    const Case cases[] = {
        {"six", "sis", "siz"},       {"les", "le", "lez"},         {"avis", "avi", "avi"},
        {"plus", "ply", "plyz"},     {"gros", "ɡʁo", "ɡʁoz"},      {"un", "œ̃", "œ̃n"},
        {"an", "ɑ̃", "ɑ̃"},           {"petit", "pəti", "pətit"},   {"disent", "diz", "dizt"},
        {"avait", "avɛ", "avɛt"},    {"sept", "sɛt", "sɛt"},       {"neuf", "nœf", "nœv"},
        {"trop", "tʁo", "tʁop"},     {"beaucoup", "bokˈu", "bokˈup"}, {"l'un", "œ̃", "œ̃n"},
        {"'", "a", "a"},             {"les", "ˈ", "ˈ"},            {"chat", "ʃa", "ʃa"},
    };
    for (const Case& c : cases) EXPECT_EQ(FrenchPhonology::applyLiaison(c.word, c.phonemes), c.expected) << c.word;
    // Each match contributes its first group; a match in which the group took no part adds
    // nothing, and a malformed pattern yields an empty list rather than throwing.
    EXPECT_EQ(FrenchPhonology::allMatches("belle terre", "e(ll|ss|tt|nn|mm|rr)"), (std::vector<std::string>{"ll", "rr"}));
    EXPECT_EQ(FrenchPhonology::allMatches("ab", "a|(x)"), std::vector<std::string>{});
    EXPECT_EQ(FrenchPhonology::allMatches("ab", "("), std::vector<std::string>{});
}

TEST(FrenchPhonologyTest, Tokens) {
    using T = FrenchPhonology::Token;
    // Digits are dropped, a hyphenated word keeps its inner and trailing apostrophes, and an
    // underscore splits like a space; in these cases the second flag is true exactly where
    // whitespace or an underscore comes before the token.
    EXPECT_EQ(FrenchPhonology::tokenize("3 chats"), (std::vector<T>{{"chats", true, true}}));
    EXPECT_EQ(FrenchPhonology::tokenize("l'arc-en-ciel' -x, _y"),
              (std::vector<T>{{"l'arc-en-ciel'", true, false}, {"-", false, true}, {"x", true, false},
                              {",", false, false}, {"y", true, true}}));
    EXPECT_TRUE(FrenchPhonology::isSpelledAcronym("SNCF"));
    EXPECT_TRUE(FrenchPhonology::isSpelledAcronym("B"));
    // Only short runs of capital ASCII letters are spelled out: ONU, the single vowels A and Y,
    // six letters, mixed case, an accented capital and a digit are all refused.
    for (const char* t : {"ONU", "A", "Y", "ABCDEF", "Sncf", "É", "1"}) EXPECT_FALSE(FrenchPhonology::isSpelledAcronym(t)) << t;
}

TEST(FrenchPhonologyTest, Phonemize) {
    struct Case { const char* text; const char* expected; };
    // Digits are not read out at this level, so "3 4 " gives nothing and "3 chats" gives only ʃˈa;
    // a comma stops the liaison, and les before the comma then takes stress.
    const Case cases[] = {
        {"", ""},
        {"3 4 ", ""},
        {"les amis", "lez amˈi"},
        {"les, amis", "lˈe, amˈi"},
        {"les haricots", "le aʁikˈo"},           // aspirated h: no liaison consonant
        {"SNCF", "ˌɛsˌɛnsˌeˈɛf"},
        {"TGV", "tˌeʒˌevˈe"},
        {"B", "bˈe"},
        {"ONU ABCDEF", ""},                      // neither is spelled, and no lookup knows them
        {"parce que", "paʁskˌə"},
        {"Est-ce que", "ɛs kə"},
        {"c'est-à-dire", "sɛtadˈiʁ"},
        {"l'homme", "lˈɔm"},
        {"l' homme", "l ˈɔm"},
        {"jusqu'à chats", "ʒyska ʃˈa"},
        {"jusqu'à,", "ʒyskˈa,"},
        {"«Oui»", "“wˈi”"},
        {"chats_chats", "ʃˈa ʃˈa"},
        {"3 chats", "ʃˈa"},
        {"oui,oui !", "wˈi,wˈi !"},
        {"dis-moi", "dˈimwˌa"},
        {"a-t-il", "atil"},
        {"est", "ˈɛ"},                           // the citation form wins over the lexicon
        {"bonjour", "bɔ̃ʒˈuʁ"},                  // a stressed entry keeps its own mark
        {"aujourd'hui", "oʒuʁdɥˈi"},              // unknown whole: its pieces, one stress
        {"petit ami", "pətˈit amˈi"},
    };
    for (const Case& c : cases) EXPECT_EQ(phonemize(c.text), c.expected) << c.text;
    const auto lookup = [](const std::string& w) { return FrenchPhonology::lookup(w, phonologyLexicon()); };
    // Secondary stress turns the entry's own primary mark into ˌ instead of adding a second one.
    EXPECT_EQ(FrenchPhonology::wordPhonemes("bonjour", Stress::secondary, lookup).phonemes, "bɔ̃ʒˌuʁ");
    // The h-aspiré flag comes from the lexicon's hAspireWords set.
    EXPECT_TRUE(FrenchPhonology::wordPhonemes("haricots", Stress::none, lookup).hAspire);
}
