#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

// Common abbreviations, said in full. Titles and "e.g." come before what they name; "etc" leaves its
// full stop, which usually ends the sentence too.
ClassGrammar whitelist() {
    constexpr auto leads = Abbreviation::leads;
    constexpr auto closes = Abbreviation::closes;
    return whitelistClass({
        {"Dr.", "doctor", leads},
        {"Mr.", "mister", leads},
        {"Mrs.", "missus", leads},
        {"Ms.", "miz", leads},
        {"Prof.", "professor", leads},
        {"Jr.", "junior"},
        {"Sr.", "senior"},
        {"Mt.", "mount", leads},
        {"e.g.", "for example", leads},
        {"i.e.", "that is", leads},
        {"vs.", "versus", leads},
        {"etc", "et cetera"},
        {"approx.", "approximately", closes},
        {"dept.", "department"},
        {"a.m.", "a m", closes},
        {"p.m.", "p m", closes},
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
}

}  // namespace textnorm::grammars::en
