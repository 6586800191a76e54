#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {
namespace {

// Words that follow a number without being what it counts ("el 1 de mayo", "1 y 2", "el 1 es primo"):
// the number keeps its plain form there.
const std::vector<std::string> kNotCounted = {
    "a", "al", "ante", "con", "contra", "de", "del", "desde", "e", "en", "entre", "era", "eran", "es", "está",
    "fue", "ha", "han", "hasta", "hay", "la", "las", "le", "lo", "los", "me", "menos", "más", "ni", "no", "o",
    "para", "pero", "por", "que", "se", "según", "si", "sin", "sobre", "son", "su", "sus", "tras", "u", "un",
    "una", "uno", "x", "y", "ya", "vs",
    // Adverbs, demonstratives and possessives, which a number may stand before without counting them
    // ("llama al 612 345 678 ahora", "el 5 esta semana").
    "ahora", "nunca", "siempre", "también", "entonces", "luego", "después", "antes", "hoy", "ayer", "aquí",
    "allí", "pronto", "mañana", "todavía", "aún", "casi", "solo", "sólo", "muy", "bien", "mal", "esta",
    "este", "estas", "estos", "esa", "ese", "esas", "esos", "aquella", "aquel", "cada", "toda", "todo",
    "todas", "todos", "otra", "otro", "otras", "otros", "mi", "mis", "tu", "tus", "nuestra", "nuestro",
    "nuestras", "nuestros", "cualquier", "como", "cuando", "donde", "mientras", "porque", "aunque"};

// Nouns in "-a" that are masculine.
const std::vector<std::string> kMasculineInA = {
    "día",      "días",    "mapa",     "mapas",    "problema",  "problemas", "tema",
    "temas",    "sistema", "sistemas", "programa", "programas", "idioma",    "idiomas",
    "clima",    "climas",  "planeta",  "planetas", "poema",     "poemas",    "esquema",
    "esquemas", "dilema",  "dilemas",  "drama",    "dramas",    "fantasma",  "fantasmas",
    "sofá",     "sofás",   "papá",     "papás",    "pijama",    "pijamas"};

// Feminine nouns in the singular that begin with a stressed "a": "un agua", not "una agua".
const std::vector<std::string> kUnBeforeStressedA = {"agua",  "águila", "alma",  "arma",  "área",    "aula",
                                                     "hacha", "hada",   "ala",   "ancla", "álgebra", "arca",
                                                     "asma",  "haba",   "habla", "alba",  "ama",     "aria"};

// Common feminine nouns whose ending does not show it.
const std::vector<std::string> kFeminine = {
    "vez",    "veces",    "noche",  "noches",  "tarde", "tardes", "calle", "calles", "clase", "clases",
    "parte",  "partes",   "mujer",  "mujeres", "flor",  "flores", "ley",   "leyes",  "red",   "redes",
    "imagen", "imágenes", "frase",  "frases",  "mano",  "manos",  "foto",  "fotos",  "moto",  "motos",
    "llave",  "llaves",   "fuente", "fuentes", "torre", "torres", "base",  "bases",  "fase",  "fases",
    "muerte", "muertes",  "piel",   "pieles",  "luz",   "luces",  "voz",   "voces",  "cruz",  "cruces",
    "nariz",  "paz",      "gente",  "leche",   "carne", "carnes", "nube",  "nubes",  "sal",   "sed"};

// Endings that make a noun feminine: "-a", "-ción", "-dad", "-tud", "-umbre" and their plurals.
const std::vector<std::string> kFeminineEndings = {"a",      "as",    "ción",  "ciones", "sión",
                                                   "siones", "dad",   "dades", "tad",    "tades",
                                                   "tud",    "tudes", "umbre", "umbres"};

Fst lowerLetter() {
    std::vector<unsigned char> ascii;
    for (unsigned char c = 'a'; c <= 'z'; ++c) ascii.push_back(c);
    return unite({byteSet(ascii), oneOf({"á", "é", "í", "ó", "ú", "ü", "ñ"})});
}

}  // namespace

Fst nouns(Agreement gender) {
    const Fst letter = lowerLetter();
    const Fst word = plus(letter);
    const Fst byEnding = difference(concat({star(letter), oneOf(kFeminineEndings)}),
                                    unite({oneOf(kMasculineInA), oneOf(kUnBeforeStressedA)}));
    const Fst feminine = optimize(unite({byEnding, oneOf(kFeminine)}));
    const Fst noun = optimize(difference(word, oneOf(kNotCounted)));
    if (gender == Agreement::feminine) return optimize(compose(noun, feminine));
    if (gender == Agreement::masculine) return optimize(difference(noun, feminine));
    return noun;
}

// A number and the lower-case word after it that it counts: "1 libro" un libro, "21 libros" veintiún
// libros, "1 casa" una casa, "200 personas" doscientas personas. The noun's gender is guessed from its
// ending and a few common exceptions; a word that is not a noun leaves the number to the cardinal class.
ClassGrammar counted() {
    const Fst noun = nouns(Agreement::neutral);
    const Fst masculine = nouns(Agreement::masculine);
    const Fst feminineNoun = nouns(Agreement::feminine);

    const auto countedBy = [&](const char* gender, const Fst& nouns) {
        return concat({insert("tokens { cardinal { "), optional(negativeOut()),
                       fieldOut("integer", integerDigits()),
                       insert("gender: \"" + std::string(gender) + "\" "), preserveOrderOut(), insert("} } "),
                       plus(bytesTo(" ", "")), nameToken(nouns)});
    };
    const Fst reading = delayLeadingOutput(
        optimize(unite({countedBy("masculine", masculine), countedBy("feminine", feminineNoun)})));
    // A run too long to read, or grouped as Spanish does not group, counts nothing: its last groups
    // are no number of their own.
    const Fst classify = unite({reading, unreadableRunBefore(noun, numbers(), false)});

    const auto read = [](const char* gender, Agreement agreement) {
        return concat(
            {field("integer", quoted(countWords(agreement))), field("gender", quoted(remove(gender)))});
    };
    const Fst verbalize = tokenOf(wrapped(
        "cardinal",
        concat({optional(negativeField(numbers())),
                unite({read("masculine", Agreement::masculine), read("feminine", Agreement::feminine)}),
                preserveOrderField()})));
    return {"counted", classify, verbalize, 0.05f};
}

}  // namespace textnorm::grammars::es
