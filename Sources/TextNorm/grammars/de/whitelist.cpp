#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

// Common abbreviations, said in full; "usw" and "etc" leave their full stop, which often ends the
// sentence too.
ClassGrammar whitelist() {
    const Fst words = table({
        {"z. B.", "zum Beispiel"},
        {"z.B.", "zum Beispiel"},
        {"d. h.", "das heißt"},
        {"d.h.", "das heißt"},
        {"u. a.", "unter anderem"},
        {"u.a.", "unter anderem"},
        {"usw", "und so weiter"},
        {"etc", "et cetera"},
        {"bzw.", "beziehungsweise"},
        {"ca.", "circa"},
        {"evtl.", "eventuell"},
        {"ggf.", "gegebenenfalls"},
        {"inkl.", "inklusive"},
        {"vgl.", "vergleiche"},
        {"Nr.", "Nummer"},
        {"Dr.", "Doktor"},
        {"Prof.", "Professor"},
        {"Hr.", "Herr"},
        {"Fr.", "Frau"},
        {"Str.", "Straße"},
        {"St.", "Sankt"},
        {"Tel.", "Telefon"},
        {"Mio.", "Millionen"},
        {"Mrd.", "Milliarden"},
        {"&", "und"},
        // Said as two numbers, not as fractions.
        {"24/7", "vierundzwanzig sieben"},
        {"50/50", "fünfzig fünfzig"},
    });
    const Fst classify = classToken("whitelist", fieldOut("value", words));
    const Fst verbalize = tokenOf(wrapped("whitelist", field("value", quotedValue())));
    // A written form listed here wins over any class that reads it too.
    return {"whitelist", classify, verbalize, -0.01f};
}

}  // namespace textnorm::grammars::de
