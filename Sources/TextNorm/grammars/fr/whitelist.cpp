#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

// Common abbreviations, said in full; "etc" leaves its full stop, which often ends the sentence too.
ClassGrammar whitelist() {
    const Fst words = table({
        {"M.", "monsieur"},
        {"MM.", "messieurs"},
        {"Mme", "madame"},
        {"Mmes", "mesdames"},
        {"Mlle", "mademoiselle"},
        {"Dr", "docteur"},
        {"Pr", "professeur"},
        {"St", "saint"},
        {"Ste", "sainte"},
        {"etc", "et cetera"},
        {"p. ex.", "par exemple"},
        {"c.-à-d.", "c'est-à-dire"},
        {"env.", "environ"},
        {"n°", "numéro"},
        {"nº", "numéro"},
        {"av.", "avenue"},
        {"bd", "boulevard"},
        {"&", "et"},
        // Said as two numbers, not as fractions.
        {"24/7", "vingt-quatre sept"},
        {"50/50", "cinquante cinquante"},
    });
    const Fst classify = classToken("whitelist", fieldOut("value", words));
    const Fst verbalize = tokenOf(wrapped("whitelist", field("value", quotedValue())));
    // A written form listed here wins over any class that reads it too.
    return {"whitelist", classify, verbalize, -0.01f};
}

}  // namespace textnorm::grammars::fr
