#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {

// Numbers in a list, a conjunction before the last or things numbered one by one before them ("los
// asientos 101 102 y 103"), are no groups of one number.
ClassGrammar numberList() {
    return numberListClass(
        {"y", "e", "o", "u"},
        {"números",      "asientos",    "plazas",    "habitaciones", "salas",    "puertas",  "páginas",
         "capítulos",    "artículos",   "secciones", "líneas",       "filas",    "columnas", "casillas",
         "mesas",        "puestos",     "vuelos",    "autobuses",    "rutas",    "códigos",  "modelos",
         "versiones",    "lotes",       "boletos",   "billetes",     "entradas", "pedidos",  "casos",
         "ejercicios",   "preguntas",   "pisos",     "plantas",      "oficinas", "aulas",    "parcelas",
         "apartamentos", "expedientes", "facturas",  "tickets",      "canales",  "carriles", "andenes",
         "vías"});
}

Language language() {
    const LanguageNumbers n = numbers();
    Language language{"es",
                      n,
                      true,
                      {cardinalClass(n), counted(), numberList(), ordinal(), decimal(), fraction(), money(),
                       measure(), time(), date(), telephone(), electronic(), whitelist()},
                      std::nullopt};
    // Names go on after an abbreviation ("Sr. López", "Avda. Central"): these words open the next sentence
    // ("a. m. Luego"), and so do the articles before a word in lower case ("a. m. La reunión", but "Av.
    // Los Leones"). "De" and "Del" begin names ("Sr. De la Fuente").
    language.openingWords = {
        "Luego",      "Después",  "Entonces", "Pero",     "Yo",       "Tú",     "Él",      "Ella",
        "Ellos",      "Ellas",    "Nosotros", "Nosotras", "Vosotros", "Usted",  "Ustedes", "Hoy",
        "Mañana",     "Ayer",     "Además",   "Ahora",    "Cuando",   "Aunque", "También", "Así",
        "Este",       "Esta",     "Estos",    "Estas",    "Esto",     "Ese",    "Esa",     "Esos",
        "Esas",       "Eso",      "Aquí",     "Allí",     "Mi",       "Mis",    "Tu",      "Tus",
        "Su",         "Sus",      "Nuestro",  "Nuestra",  "Un",       "Una",    "Unos",    "Unas",
        "Y",          "O",        "Si",       "Sí",       "No",       "Ya",     "Que",     "Qué",
        "Quién",      "Cómo",     "Dónde",    "Cuándo",   "Cuál",     "Por",    "Para",    "Con",
        "Sin",        "En",       "Desde",    "Hasta",    "Durante",  "Según",  "Antes",   "Primero",
        "Finalmente", "Mientras", "Como",     "Porque",   "Todo",     "Todos",  "Todas",   "Nadie",
        "Nada",       "Algo",     "Alguien",  "Hay",      "Es",       "Son",    "Fue",     "Era",
        "Está",       "Están",    "Gracias",  "Cada",     "Otro",     "Otra",   "Me",      "Se",
        "Le",         "Lo",       "Les",      "Nos",      "Te"};
    language.openingBeforeLowerCase = {"El", "La", "Los", "Las"};
    return language;
}

}  // namespace textnorm::grammars::es
