#include <gtest/gtest.h>

#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"

using namespace vocalith;
using Stress = SpanishG2P::Stress;

TEST(SpanishG2PTest, Words) {
    struct Case { const char* word; Stress stress; const char* expected; };
    const Case cases[] = {
        {"casa", Stress::primary, "kˈasa"},
        {"hablar", Stress::primary, "ablˈaɾ"},          // silent initial h, "bl" onset, final r
        {"cuento", Stress::primary, "kwˈɛnto"},         // e closed by n before a consonant opens
        {"bien", Stress::primary, "bjˈen"},
        {"hoy", Stress::primary, "ˈoɪ"},
        {"muy", Stress::primary, "mˈuj"},
        {"rápidamente", Stress::primary, "rˈapidamˈente"},
        {"para", Stress::secondary, "pˌaɾa"},
        {"el", Stress::none, "el"},
        {"pst", Stress::primary, "pst"},
        {"", Stress::primary, ""},
        {"paralelepí", Stress::primary, "pˌaɾalˌelepˈi"},  // marks on syllables 0 and 2 before the stress
        {"fui", Stress::primary, "fwˈi"},
        {"ciudad", Stress::primary, "θjudˈad"},
        {"cliente", Stress::primary, "kliˈɛnte"},       // hiatus after a consonant-liquid cluster
        {"ahumado", Stress::primary, "ˌaumˈado"},       // a medial h parts the vowels
        {"pingüino", Stress::primary, "pinɡwˈino"},
        {"guerra", Stress::primary, "ɡˈera"},
        {"Niño", Stress::primary, "nˈiɲo"},
        {"façade", Stress::primary, "fakˈade"},         // foreign letters fold to Spanish ones
        {"ß", Stress::primary, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SpanishG2P::phonemizeWord(c.word, c.stress), c.expected) << c.word;
}

TEST(SpanishG2PTest, Texts) {
    struct Case { const char* text; const char* expected; };
    const Case cases[] = {
        {"casa", "kˈasa"},
        {"el gato", "el ɣˈato"},
        {"un beso", "ˈum bˈeso"},
        {"un gato", "ˈuŋ ɡˈato"},
        {"usted es", "ustˈeð ˈes"},
        {"hablar", "aβlˈaɾ"},
        {"¿Qué?", "¿kˈe?"},
        {"rápidamente", "rˈapiðamˈente"},
        {"muy bien", "mˈuj βjˈen"},
        {"apto", "ˈapːto"},
        {"PP", "pˌepˈe"},
        {"X", "ˈekis"},
        {"EEUU", "eˈeʊu"},                           // read as a word, not spelled
        {"y", "i"},
        {"de", "dˈe"},
        {"la casa de", "la kˈasa ðˈe"},
        {"Hola, mundo.", "ˈola, mˈundo."},
        {"«Hola»", "“ˈola”"},
        {"", ""},
        {"12 34", ""},
        {"casa ß casa", "kˈasa kˈasa"},             // a word that folds away leaves one space
        {"\xff casa \xc3", "\uFFFD kˈasa \uFFFD"},   // bytes that are not UTF-8 become marks of their own
        {"👍🏽 casa!!", "👍🏽 kˈasa!!"},
    };
    for (const Case& c : cases) EXPECT_EQ(SpanishG2P::phonemize(c.text, KokoroAneLexicon::empty()), c.expected) << c.text;
}

TEST(SpanishG2PTest, ARepeatedAdverbSuffixIsReadInOnePass) {
    // Each "mente" used to cost a call level over the whole word: a long word exhausted time and stack.
    std::string word, expected = "mˈɛnte";
    for (int k = 0; k < 100000; ++k) word += "mente";
    for (int k = 1; k < 100000; ++k) expected += "mˈente";
    EXPECT_EQ(SpanishG2P::phonemizeWord(word, Stress::primary), expected);
    EXPECT_EQ(SpanishG2P::phonemizeWord("lentamentemente", Stress::primary), "lˈɛntamˈentemˈente");
}

TEST(SpanishG2PTest, LexiconEntries) {
    KokoroAneLexicon lexicon;
    lexicon.lower = {{"onu", "ˈono"}, {"dedo", "dˈedo"}, {"bebe", "bˈebe"}};
    lexicon.caseSensitive = {{"ONU", "ˈonu"}};
    // Case-sensitive entries are found by the word as written.
    EXPECT_EQ(SpanishG2P::phonemize("ONU", lexicon), "ˈonu");
    EXPECT_EQ(SpanishG2P::phonemize("onu Onu", lexicon), "ˈono ˈono");
    // Only a lexicon word's first phone meets the word before it.
    EXPECT_EQ(SpanishG2P::phonemize("el dedo", lexicon), "el ðˈedo");
    EXPECT_EQ(SpanishG2P::phonemize("la bebe", lexicon), "la βˈebe");
    // Unstressed words skip the lexicon.
    lexicon.lower["de"] = "DE";
    EXPECT_EQ(SpanishG2P::phonemize("de casa", lexicon), "de kˈasa");
}

TEST(SpanishG2PTest, TokensAndAcronyms) {
    using T = SpanishG2P::Token;
    EXPECT_EQ(SpanishG2P::tokenize("¿Qué_tal 3?"), (std::vector<T>{{"¿", false}, {"Qué", true}, {"tal", true}, {"?", false}}));
    // A letter-like numeral is a number, not a letter: it parts words and is dropped.
    EXPECT_EQ(SpanishG2P::tokenize("casa\u216Bcasa"), (std::vector<T>{{"casa", true}, {"casa", true}}));
    for (const char* w : {"PP", "X", "BBC", "Ñ"}) EXPECT_TRUE(SpanishG2P::isAcronym(w)) << w;
    for (const char* w : {"EEUU", "ONU", "A", "Y", "ABCDEFG", "Pp", "ÁB", "BCDFGH"}) EXPECT_FALSE(SpanishG2P::isAcronym(w)) << w;
    EXPECT_EQ(SpanishG2P::spell("bbc"), "bˌebˌeθˈe");
}
