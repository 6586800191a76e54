#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

ClassGrammar electronic() {
    return electronicClass(
        {{{".", " Punkt "},
          {"@", " at "},
          {"/", " Schrägstrich "},
          {":", " Doppelpunkt "},
          {"-", " Bindestrich "},
          {"_", " Unterstrich "},
          {"~", " Tilde "},
          {"%", " Prozent "},
          {"+", " plus "},
          {"?", " Fragezeichen "},
          {"=", " gleich "},
          {"&", " und "},
          {"#", " Raute "}},
         {"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"},
         " at ",
         "h t t p Doppelpunkt Schrägstrich Schrägstrich ",
         "h t t p s Doppelpunkt Schrägstrich Schrägstrich ",
         "w w w Punkt "});
}

}  // namespace textnorm::grammars::de
