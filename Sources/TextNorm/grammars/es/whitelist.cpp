#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {

// Common abbreviations, said in full; "etc" leaves its full stop, which often ends the sentence too.
// Titles and "p. ej." come before what they name; after a pronoun or a country a capital starts a
// sentence, as nouns have none.
ClassGrammar whitelist() {
    constexpr auto leads = Abbreviation::leads;
    constexpr auto closes = Abbreviation::closes;
    return whitelistClass({
        {"Sr.", "señor", leads},
        {"Sra.", "señora", leads},
        {"Srta.", "señorita", leads},
        {"Dr.", "doctor", leads},
        {"Dra.", "doctora", leads},
        {"Ud.", "usted", closes},
        {"Uds.", "ustedes", closes},
        {"etc", "etcétera"},
        {"p. ej.", "por ejemplo", leads},
        {"EE. UU.", "Estados Unidos", closes},
        {"aprox.", "aproximadamente", closes},
        {"núm.", "número", leads},
        {"n.º", "número", leads},
        {"pág.", "página", leads},
        {"Avda.", "avenida", leads},
        {"Av.", "avenida", leads},
        {"c/", "calle", leads},
        {"&", "y"},
        // Said as two numbers, not as fractions.
        {"24/7", "veinticuatro siete"},
        {"50/50", "cincuenta cincuenta"},
    });
}

}  // namespace textnorm::grammars::es
