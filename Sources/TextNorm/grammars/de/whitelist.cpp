#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

// Common abbreviations, said in full; "usw" and "etc" leave their full stop, which often ends the
// sentence too. Titles, "z. B." and the like come before what they name.
ClassGrammar whitelist() {
    constexpr auto leads = Abbreviation::leads;
    ClassGrammar whitelist = whitelistClass({
        {"z. B.", "zum Beispiel", leads},
        {"z.B.", "zum Beispiel", leads},
        {"d. h.", "das heißt", leads},
        {"d.h.", "das heißt", leads},
        {"u. a.", "unter anderem", leads},
        {"u.a.", "unter anderem", leads},
        {"usw", "und so weiter"},
        {"etc", "et cetera"},
        {"bzw.", "beziehungsweise", leads},
        {"ca.", "circa", leads},
        {"evtl.", "eventuell", leads},
        {"ggf.", "gegebenenfalls", leads},
        {"inkl.", "inklusive", leads},
        {"vgl.", "vergleiche", leads},
        {"Nr.", "Nummer", leads},
        {"Dr.", "Doktor", leads},
        {"Prof.", "Professor", leads},
        {"Hr.", "Herr", leads},
        {"Hrn.", "Herrn", leads},
        {"Fr.", "Frau", leads},
        {"Str.", "Straße"},
        {"St.", "Sankt", leads},
        {"Tel.", "Telefon", leads},
        // Before the noun they count ("5 Mio. Euro").
        {"Mio.", "Millionen", leads},
        {"Mrd.", "Milliarden", leads},
        {"&", "und"},
        // Said as two numbers, not as fractions.
        {"24/7", "vierundzwanzig sieben"},
        {"50/50", "fünfzig fünfzig"},
    });
    // After a word that asks for the dative, the accusative or the genitive the title takes its ending:
    // "mit Hr. Schulz" mit Herrn Schulz, "an Hr. Lang", "für den Hr. Direktor".
    const Fst herrn =
        concat({deWordContext({"mit",   "von",       "vom",   "zu",    "zum",   "bei",    "beim",  "an",
                               "für",   "ohne",      "gegen", "um",    "durch", "nach",   "aus",   "seit",
                               "außer", "gegenüber", "über",  "unter", "vor",   "hinter", "neben", "zwischen",
                               "auf",   "in",        "den",   "dem",   "des",   "einen",  "einem", "eines"}),
                classToken("whitelist", fieldOut("value", cross("Hr.", "Herrn")))});
    whitelist.classify = unite({whitelist.classify, herrn});
    return whitelist;
}

}  // namespace textnorm::grammars::de
