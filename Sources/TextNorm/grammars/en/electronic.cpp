#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

ClassGrammar electronic() {
    // The digit names must stay in order. electronicClass maps the character '0' plus each index
    // to the name at that index and reads at most ten.
    return electronicClass({{{".", " dot "},
                             {"@", " at "},
                             {"/", " slash "},
                             {":", " colon "},
                             {"-", " dash "},
                             {"_", " underscore "},
                             {"~", " tilde "},
                             {"%", " percent "},
                             {"+", " plus "},
                             {"?", " question mark "},
                             {"=", " equals "},
                             {"&", " and "},
                             {"#", " hash "}},
                            {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"},
                            " at ",
                            "h t t p colon slash slash ",
                            "h t t p s colon slash slash ",
                            "w w w dot "});
}

}  // namespace textnorm::grammars::en
