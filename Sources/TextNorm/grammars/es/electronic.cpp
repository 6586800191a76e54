/*
 * Builds the Spanish electronic class by handing electronicClass its spoken words: one for each
 * symbol, padded with spaces, the ten digit names, " arroba " once more on its own, and the http,
 * https and www prefixes spelled letter by letter.
 */
#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {

ClassGrammar electronic() {
    return electronicClass(
        {{{".", " punto "},
          {"@", " arroba "},
          {"/", " barra "},
          {":", " dos puntos "},
          {"-", " guion "},
          {"_", " guion bajo "},
          {"~", " virgulilla "},
          {"%", " por ciento "},
          {"+", " más "},
          {"?", " signo de interrogación "},
          {"=", " igual "},
          {"&", " y "},
          {"#", " almohadilla "}},
         {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve"},
         " arroba ",
         "h t t p dos puntos barra barra ",
         "h t t p s dos puntos barra barra ",
         "w w w punto "});
}

}  // namespace textnorm::grammars::es
