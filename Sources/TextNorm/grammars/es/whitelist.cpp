#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {

// Common abbreviations, said in full; "etc" leaves its full stop, which often ends the sentence too.
ClassGrammar whitelist() {
    const Fst words = table({
        {"Sr.", "señor"},
        {"Sra.", "señora"},
        {"Srta.", "señorita"},
        {"Dr.", "doctor"},
        {"Dra.", "doctora"},
        {"Ud.", "usted"},
        {"Uds.", "ustedes"},
        {"etc", "etcétera"},
        {"p. ej.", "por ejemplo"},
        {"EE. UU.", "Estados Unidos"},
        {"aprox.", "aproximadamente"},
        {"núm.", "número"},
        {"n.º", "número"},
        {"pág.", "página"},
        {"Avda.", "avenida"},
        {"Av.", "avenida"},
        {"c/", "calle"},
        {"&", "y"},
        // Said as two numbers, not as fractions.
        {"24/7", "veinticuatro siete"},
        {"50/50", "cincuenta cincuenta"},
    });
    const Fst classify = classToken("whitelist", fieldOut("value", words));
    const Fst verbalize = tokenOf(wrapped("whitelist", field("value", quotedValue())));
    // A written form listed here wins over any class that reads it too.
    return {"whitelist", classify, verbalize, -0.01f};
}

}  // namespace textnorm::grammars::es
