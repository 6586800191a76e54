#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

// Common abbreviations, said in full. Titles take their full stop with them; "etc." keeps it, since it
// usually ends the sentence too.
ClassGrammar whitelist() {
    const Fst words = table({
        {"Dr.", "doctor"},
        {"Mr.", "mister"},
        {"Mrs.", "missus"},
        {"Ms.", "miz"},
        {"Prof.", "professor"},
        {"Jr.", "junior"},
        {"Sr.", "senior"},
        {"Mt.", "mount"},
        {"e.g.", "for example"},
        {"i.e.", "that is"},
        {"vs.", "versus"},
        {"etc", "et cetera"},
        {"approx.", "approximately"},
        {"dept.", "department"},
        {"a.m.", "a m"},
        {"p.m.", "p m"},
        {"&", "and"},
        {"w/", "with"},
        {"w/o", "without"},
        {"Inc.", "incorporated"},
        {"Ltd.", "limited"},
        {"Corp.", "corporation"},
        {"Ave.", "avenue"},
        {"Blvd.", "boulevard"},
        {"Rd.", "road"},
        // Said as two numbers, not as fractions.
        {"24/7", "twenty four seven"},
        {"50/50", "fifty fifty"},
    });
    const Fst classify = classToken("whitelist", fieldOut("value", words));
    const Fst verbalize = tokenOf(wrapped("whitelist", field("value", quotedValue())));
    // A written form listed here wins over any class that reads it too ("24/7" is no fraction).
    return {"whitelist", classify, verbalize, -0.01f};
}

}  // namespace textnorm::grammars::en
