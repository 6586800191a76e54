#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

// Common abbreviations, said in full; "etc" leaves its full stop, which often ends the sentence too.
// Titles, "p. ex." and "c.-à-d." come before what they name; a title is written with or without its
// stop ("Dr", "Dr.").
ClassGrammar whitelist() {
    constexpr auto leads = Abbreviation::leads;
    constexpr auto closes = Abbreviation::closes;
    return whitelistClass({
        {"M.", "monsieur", leads},
        {"MM.", "messieurs", leads},
        {"Mme", "madame", leads},
        {"Mmes", "mesdames", leads},
        {"Mlle", "mademoiselle", leads},
        {"Dr", "docteur", leads},
        {"Pr", "professeur", leads},
        {"St", "saint", leads},
        {"Ste", "sainte", leads},
        {"etc", "et cetera"},
        {"p. ex.", "par exemple", leads},
        {"c.-à-d.", "c'est-à-dire", leads},
        {"env.", "environ", closes},
        {"n°", "numéro"},
        {"nº", "numéro"},
        {"av.", "avenue", leads},
        {"bd", "boulevard", leads},
        {"&", "et"},
        // Said as two numbers, not as fractions.
        {"24/7", "vingt-quatre sept"},
        {"50/50", "cinquante cinquante"},
    });
}

}  // namespace textnorm::grammars::fr
