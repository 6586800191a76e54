#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {

Language language() {
    const LanguageNumbers n = numbers();
    Language language{"es",
                      n,
                      true,
                      {cardinalClass(n), counted(), ordinal(), decimal(), fraction(), money(), measure(),
                       time(), date(), telephone(), electronic(), whitelist()},
                      std::nullopt};
    // A title may also end a sentence ("Es el Sr. Luego vino."): these words open the next one, and no name
    // is written like them.
    language.openingWords = {"Luego", "Después", "Entonces", "Pero",    "Yo",     "Él",   "Ella",
                             "Ellos", "Ellas",   "Nosotros", "Hoy",     "Mañana", "Ayer", "Además",
                             "Ahora", "Cuando",  "Aunque",   "También", "Así"};
    return language;
}

}  // namespace textnorm::grammars::es
