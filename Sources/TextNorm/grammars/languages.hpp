#pragma once

// What the grammars read. Classify grammars split text into tokens and copy the digits of numbers
// (normalised to ASCII) into tagged tokens; verbalize grammars turn one token into words.
//
//   en  cardinals up to 12 digits, plain or with "," groups, with a leading "-"; ordinals with a
//       matching suffix (1st, 22nd, 13th); decimals ("3.14", ".5", "-0.25"); punctuation around a
//       number is split off; the post-processing grammar turns "a eight"/"a eleven" into "an ...".
//   de  cardinals up to 12 digits, "." groups ("einundzwanzig", "zwei Millionen").
//   es  cardinals up to 9 digits, "." groups ("veintiún mil", "un millón").
//   fr  cardinals up to 9 digits, groups split by a no-break or an ordinary space ("quatre-vingts",
//       "deux cents", "1 000 000").
//   hi  cardinals up to 11 digits in ASCII or Devanagari digits, Indian "," groups (lakh, crore);
//       the post-processing grammar removes the space before the danda.
//   ja  cardinals up to 12 digits in ASCII or full-width digits, "," groups, as kanji numerals; the
//       minus word is written against the number ("マイナス五").
//   zh  as ja, with Chinese zero rules ("十万零一").
//
// A number is read whole or not at all: a run of digits and separators that is no readable cardinal
// (too long, a decimal part, a bad group, groups typed with spaces where the language groups
// otherwise, a word glued to its ends) comes back as written.
//
// Every other word is a name token and comes back as written (quotes and backslashes escaped in
// the token and restored by the verbalizer). Japanese and Chinese text is not split at spaces.

#include <string>
#include <vector>

#include "TextNorm/grammars/builder.hpp"

namespace textnorm::grammars {

struct NamedGrammar {
    std::string storedName;  // such as "en_classify.fst"
    Fst fst;
};

// The sixteen grammars: classify and verbalize for de, en, es, fr, hi, ja, zh, and post-processing
// for en and hi.
std::vector<NamedGrammar> buildAllGrammars();

}  // namespace textnorm::grammars
