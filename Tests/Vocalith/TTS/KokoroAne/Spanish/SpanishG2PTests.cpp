#include <gtest/gtest.h>

#include <algorithm>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/NemoTextNormalizer.hpp"

using namespace vocalith;
using SpanishStress = SpanishG2P::Stress;

TEST(SpanishG2PTest, Words) {
    struct Case {
        const char* word;
        SpanishStress stress;
        const char* expected;
    };
    const Case cases[] = {
        {"casa", SpanishStress::primary, "kˈasa"},
        {"hablar", SpanishStress::primary, "ablˈaɾ"},   // silent initial h, "bl" onset, final r
        {"cuento", SpanishStress::primary, "kwˈɛnto"},  // e closed by n before a consonant opens
        {"bien", SpanishStress::primary, "bjˈen"},
        {"hoy", SpanishStress::primary, "ˈoɪ"},
        {"muy", SpanishStress::primary, "mˈuj"},
        {"rápidamente", SpanishStress::primary, "rˈapidamˈente"},
        {"para", SpanishStress::secondary, "pˌaɾa"},
        {"el", SpanishStress::none, "el"},
        {"pst", SpanishStress::primary, "pst"},
        {"", SpanishStress::primary, ""},
        {"paralelepí", SpanishStress::primary,
         "pˌaɾalˌelepˈi"},  // marks on syllables 0 and 2 before the stress
        {"fui", SpanishStress::primary, "fwˈi"},
        {"ciudad", SpanishStress::primary, "θjudˈad"},
        {"cliente", SpanishStress::primary, "kliˈɛnte"},  // hiatus after a consonant-liquid cluster
        {"ahumado", SpanishStress::primary, "ˌaumˈado"},  // a medial h parts the vowels
        {"pingüino", SpanishStress::primary, "pinɡwˈino"},
        {"guerra", SpanishStress::primary, "ɡˈera"},
        {"Niño", SpanishStress::primary, "nˈiɲo"},
        {"façade", SpanishStress::primary, "fakˈade"},  // foreign letters fold to Spanish ones
        {"ß", SpanishStress::primary, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SpanishG2P::phonemizeWord(c.word, c.stress), c.expected) << c.word;
}

TEST(SpanishG2PTest, Texts) {
    struct Case {
        const char* text;
        const char* expected;
    };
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
        {"EEUU", "eˈeʊu"},  // read as a word, not spelled
        {"y", "i"},
        {"de", "dˈe"},
        {"la casa de", "la kˈasa ðˈe"},
        {"Hola, mundo.", "ˈola, mˈundo."},
        {"«Hola»", "“ˈola”"},
        {"", ""},
        {"12 34", "dˈoθe tɾˈAnta i kwˈatɾo"},       // digits the grammar left are read
        {"casa ß casa", "kˈasa kˈasa"},             // a word that folds away leaves one space
        {"\xff casa \xc3", "\uFFFD kˈasa \uFFFD"},  // bytes that are not UTF-8 become marks of their own
        {"👍🏽 casa!!", "👍🏽 kˈasa!!"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SpanishG2P::phonemize(c.text, KokoroAneLexicon::empty()), c.expected) << c.text;
}

TEST(SpanishG2PTest, ARepeatedAdverbSuffixIsReadInOnePass) {
    // Each "mente" used to cost a call level over the whole word: a long word exhausted time and stack.
    std::string word, expected = "mˈɛnte";
    for (int k = 0; k < 100000; ++k) word += "mente";
    for (int k = 1; k < 100000; ++k) expected += "mˈente";
    EXPECT_EQ(SpanishG2P::phonemizeWord(word, SpanishStress::primary), expected);
    EXPECT_EQ(SpanishG2P::phonemizeWord("lentamentemente", SpanishStress::primary), "lˈɛntamˈentemˈente");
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
    EXPECT_EQ(SpanishG2P::tokenize("¿Qué_tal 3?"),
              (std::vector<T>{{"¿", false}, {"Qué", true}, {"tal", true}, {"tres", true}, {"?", false}}));
    // A letter-like numeral is a number, not a letter: it parts words and is read as one.
    EXPECT_EQ(SpanishG2P::tokenize("casa\u216Bcasa"),
              (std::vector<T>{{"casa", true}, {"doce", true}, {"casa", true}}));
    for (const char* w : {"PP", "X", "BBC", "Ñ"}) EXPECT_TRUE(SpanishG2P::isAcronym(w)) << w;
    for (const char* w : {"EEUU", "ONU", "A", "Y", "ABCDEFG", "Pp", "ÁB", "BCDFGH"})
        EXPECT_FALSE(SpanishG2P::isAcronym(w)) << w;
    EXPECT_EQ(SpanishG2P::spell("bbc"), "bˌebˌeθˈe");
}

namespace {

std::string tokenWords(const std::string& text) {
    std::string joined;
    for (const auto& token : SpanishG2P::tokenize(text)) joined += (joined.empty() ? "" : " ") + token.text;
    return joined;
}

}  // namespace

// Digits the grammar left (it leaves a long text as it is) are read, never dropped.
// Digits joined by group marks are one number, read whole up to fifteen digits and else digit by digit, also
// where the grammar leaves them; an ordinal mark makes the number an ordinal and no word of its own.
TEST(SpanishG2PTest, GroupedNumbersAndOrdinalsAreReadWhole) {
    const auto words = tokenWords;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Tiene 12 345 678 901 234 567 estrellas.",
         "Tiene uno dos tres cuatro cinco seis siete ocho nueve cero uno dos tres cuatro cinco seis siete "
         "estrellas ."},
        {"Hay 1.234.567.890.123.456 personas.",
         "Hay uno dos tres cuatro cinco seis siete ocho nueve cero uno dos tres cuatro cinco seis personas "
         "."},
        {"Hay 12 345 678 personas.",
         "Hay doce millones trescientos cuarenta y cinco mil seiscientos setenta y ocho personas ."},
        {"Hay 1.000.000 de personas.", "Hay un millón de personas ."},
        {"Son 12\u00A0345 libros.", "Son doce mil trescientos cuarenta y cinco libros ."},
        {"Tengo 3 gatos y 25 perros.", "Tengo tres gatos y veinticinco perros ."},
        // Groups of three only, after a first group of at most three: two numbers otherwise.
        {"En 2024 123 personas.", "En dos mil veinticuatro ciento veintitrés personas ."},
        {"Los 12 34 56.", "Los doce treinta y cuatro cincuenta y seis ."},
        // A list: numbers before a conjunction and one more number, or after things numbered one by one.
        {"Los asientos 101 102 y 103 están libres.",
         "Los asientos ciento uno ciento dos y ciento tres están libres ."},
        {"Quedan 101 102 y 103.", "Quedan ciento uno ciento dos y ciento tres ."},
        {"Los números 100 200 300 ganaron.", "Los números cien doscientos trescientos ganaron ."},
        {"Tenemos 2 500 y 3 000 personas.", "Tenemos dos mil quinientos y tres mil personas ."},
        {"Entre 1 000 y 2 personas.", "Entre mil y dos personas ."},
        // Without a noun only numbers of three digits each are a list.
        {"La suma de 1 234 y 5.", "La suma de mil doscientos treinta y cuatro y cinco ."},
        {"Hay 120 500 y 3 más.", "Hay ciento veinte mil quinientos y tres más ."},
        {"Las filas 120 500 y 3.", "Las filas ciento veinte quinientos y tres ."},
        {"Las páginas 1 000 y 2.", "Las páginas mil y dos ."},
        // A decimal comma is said.
        {"Hay 1 234 567 890 123 456,5 granos.",
         "Hay uno dos tres cuatro cinco seis siete ocho nueve cero uno dos tres cuatro cinco seis coma cinco "
         "granos ."},
        {"3,14 y 0,05 y 2,125", "tres coma catorce y cero coma cero cinco y dos coma uno dos cinco"},
        {"Son 3, 4 y 5.", "Son tres , cuatro y cinco ."},
        {"El 101.º corredor", "El centésimo primero corredor"},
        {"El 101º corredor", "El centésimo primero corredor"},
        {"La 21.ª vez", "La vigésima primera vez"},
        {"El 1.er piso y el 3er lugar", "El primer piso y el tercer lugar"},
        {"El 999.º día", "El noningentésimo nonagésimo noveno día"},
        // Ordinals up to the cardinal limit, as the grammar reads them; the scale word is the ordinal one.
        {"El 1.000.º día", "El milésimo día"},
        {"El 1000.º corredor", "El milésimo corredor"},
        {"El 1001.º corredor", "El milésimo primero corredor"},
        {"El 2.000.º corredor", "El dos milésimo corredor"},
        {"El 21.345.º corredor", "El veintiún milésimo tricentésimo cuadragésimo quinto corredor"},
        {"El 1.000.000.º corredor", "El millonésimo corredor"},
        {"El 3.000.000.000.º corredor", "El tres mil millonésimo corredor"},
        {"La 1.000.ª vez", "La milésima vez"},
        {"La 2.001.ª vez", "La dos milésima primera vez"},
        {"El 1001.er piso", "El milésimo primer piso"},
        {"El 123.456.789.012.345.º",
         "El ciento veintitrés billones cuatrocientos cincuenta y seis mil setecientos ochenta y "
         "nueve millones doce milésimo tricentésimo cuadragésimo quinto"},
        {"El 1.234.567.890.123.456.º",
         "El uno dos tres cuatro cinco seis siete ocho nueve cero uno dos tres cuatro cinco seis"},
        // A degree sign right after the digits is a degree; "º" and "ª" (and "°" after a stop) mark ordinals.
        {"Hace 25° hoy.", "Hace veinticinco grados hoy ."},
        {"Giró 1° y luego 21°.", "Giró un grado y luego veintiún grados ."},
        {"Hace 25°C y 77°F.", "Hace veinticinco grados Celsius y setenta y siete grados Fahrenheit ."},
        {"Giró 1.000° en total.", "Giró mil grados en total ."},
        {"El 25.° corredor", "El vigésimo quinto corredor"},
        {"El 25º corredor", "El vigésimo quinto corredor"},
        // Before "de" and a month, or a noun an ordinal counts, "°" is typed for "º".
        {"El 1° de mayo, 25° de calor.", "El primero de mayo , veinticinco grados de calor ."},
        {"El 2° piso y el 3° lugar", "El segundo piso y el tercer lugar"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(words(text), expected) << text;
}

// A run of spaced digits that are no groups (four digits each) is looked at once, not again from each of
// its numbers: eight times the text costs about eight times the time.
TEST(SpanishG2PTest, ALongRunOfSpacedNumbersIsReadInLinearTime) {
    const auto seconds = [](std::size_t numbers) {
        std::string text;
        for (std::size_t i = 0; i < numbers; ++i) text += "1234 ";
        double best = 1e9;
        for (int run = 0; run < 3; ++run) {
            const auto start = quillet::test::threadProcessorSeconds();
            EXPECT_EQ(SpanishG2P::tokenize(text).size(), 5 * numbers);  // "mil doscientos treinta y cuatro"
            best = std::min(best, quillet::test::threadProcessorSeconds() - start);
        }
        return best;
    };
    const double small = seconds(2000), large = seconds(16000);
    EXPECT_LT(large, 20 * small + 0.05) << small << " s, then " << large << " s";
}

// As the Kokoro manager reads a text: the grammar first, then the tokenizer. Numbers grouped with spaces
// keep their decimals, currency and agreement; lists stay lists.
TEST(SpanishG2PTest, TheGrammarLeavesNoNumberToGuess) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"El total es 1 234,56 €.",
         "El total es mil doscientos treinta y cuatro euros con cincuenta y seis céntimos ."},
        {"Pagó 1\u202F234,56 € ayer.",
         "Pagó mil doscientos treinta y cuatro euros con cincuenta y seis céntimos ayer ."},
        {"Pagó 10 000 € ayer.", "Pagó diez mil euros ayer ."},
        {"Pesa 1 234 567,89 kg.",
         "Pesa un millón doscientos treinta y cuatro mil quinientos sesenta y siete coma ocho nueve "
         "kilogramos ."},
        {"Mide 12 345,5 m.", "Mide doce mil trescientos cuarenta y cinco coma cinco metros ."},
        {"La cifra es 3 500,75.", "La cifra es tres mil quinientos coma setenta y cinco ."},
        {"Hay 1 234 567 890 123 456,5 granos.",
         "Hay uno dos tres cuatro cinco seis siete ocho nueve cero uno dos tres cuatro cinco seis coma cinco "
         "granos ."},
        {"Los asientos 101 102 y 103 están libres.",
         "Los asientos ciento uno ciento dos y ciento tres están libres ."},
        {"Los números 100 200 300 ganaron.", "Los números cien doscientos trescientos ganaron ."},
        {"La 2° vez fue mejor.", "La segunda vez fue mejor ."},
        {"Tiene 123 456 789 012 345 estrellas.",
         "Tiene ciento veintitrés billones cuatrocientos cincuenta y seis mil setecientos ochenta y nueve "
         "millones "
         "doce mil trescientas cuarenta y cinco estrellas ."},
        {"Hay 12 345 personas.", "Hay doce mil trescientas cuarenta y cinco personas ."},
        {"Hay 200 000 000 001 casas.", "Hay doscientos mil millones una casas ."},
        {"Tiene 21 000 000 000 000 casas.", "Tiene veintiún billones de casas ."},
        {"La población es 47 000 000 habitantes.",
         "La población es cuarenta y siete millones de habitantes ."},
        {"Son 3 ½ kilos.", "Son tres y medio kilos ."},
        {"Cuesta € 5 millones.", "Cuesta cinco millones de euros ."},
        {"Cuesta 5 millones €.", "Cuesta cinco millones de euros ."},
        {"De 1 000–2 000 euros.", "De mil – dos mil euros ."},
        // Right before, and still right.
        {"Pesa 1.234.567,89 kg.",
         "Pesa un millón doscientos treinta y cuatro mil quinientos sesenta y siete coma ocho nueve "
         "kilogramos ."},
        {"Pagó 1.000.000,50 €", "Pagó un millón de euros con cincuenta céntimos"},
        {"Hay 12.345 personas.", "Hay doce mil trescientas cuarenta y cinco personas ."},
        {"El 1° de mayo y el 2° piso.", "El primero de mayo y el segundo piso ."},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(tokenWords(NemoTextNormalizer::normalize(text, NemoTextNormalizer::Language::spanish())),
                  expected)
            << text;
    }
}

TEST(SpanishG2PTest, NumbersAreRead) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "cero"},
        {"3", "tres"},
        {"16", "dieciséis"},
        {"25", "veinticinco"},
        {"31", "treinta y uno"},
        {"100", "cien"},
        {"101", "ciento uno"},
        {"515", "quinientos quince"},
        {"1000", "mil"},
        {"2024", "dos mil veinticuatro"},
        {"21000", "veintiún mil"},
        {"31000", "treinta y un mil"},
        {"100000", "cien mil"},
        {"1000000", "un millón"},
        {"2500000", "dos millones quinientos mil"},
        {"21000000", "veintiún millones"},
        {"999999999999",
         "novecientos noventa y nueve mil novecientos noventa y nueve millones novecientos noventa y "
         "nueve mil novecientos noventa y nueve"},
        {"007", "cero cero siete"},  // a code, read digit by digit
        {"1234567890123",
         "un billón doscientos treinta y cuatro mil quinientos sesenta y siete millones ochocientos "
         "noventa mil ciento veintitrés"},
        {"999999999999999",
         "novecientos noventa y nueve billones novecientos noventa y nueve mil novecientos noventa "
         "y nueve millones novecientos noventa y nueve mil novecientos noventa y nueve"},
        {"1234567890123456",
         "uno dos tres cuatro cinco seis siete ocho nueve cero uno dos tres cuatro cinco seis"},
        {"\u0663\u0665", "treinta y cinco"},  // Arabic-Indic digits
    };
    for (const auto& [digits, words] : cases) {
        std::string joined;
        for (const std::string& word : SpanishG2P::numberWords(digits))
            joined += (joined.empty() ? "" : " ") + word;
        EXPECT_EQ(joined, words) << digits;
    }

    const KokoroAneLexicon& none = KokoroAneLexicon::empty();
    const std::string padding(5000, ' ');
    for (const std::string& text :
         {std::string("Tengo 3 gatos y 25 perros"), "Tengo 3 gatos y 25 perros" + padding + "casa"}) {
        const std::string phonemes = SpanishG2P::phonemize(text, none);
        EXPECT_NE(phonemes.find(" tɾˈes "), std::string::npos) << phonemes;
        EXPECT_NE(phonemes.find(" βˌAntiθˈinko "), std::string::npos) << phonemes;
    }
    // A number sign with no whole value cannot be read: the text is refused, not shortened.
    EXPECT_THROW(SpanishG2P::phonemize("medio \u00BD kilo", none), KokoroAneError);
}
