#pragma once

// The shapes every language shares: tagged tokens on the classify side, the sentence around them, and
// the fields a verbalizer takes apart.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TextNorm/grammars/builder.hpp"
#include "TextNorm/grammars/classes.hpp"
#include "TextNorm/grammars/numbers.hpp"

namespace textnorm::grammars {

// --- classify

// Any byte not in `excluded`, with `"` and `\` escaped, since token values travel between double quotes.
Fst escapedByte(std::string_view excluded);
Fst escapedOneOf(std::string_view chars);
Fst oneOf(const std::vector<std::string>& texts);
// Each written form read as its replacement.
Fst table(const std::vector<std::pair<std::string, std::string>>& rows);
// Month numbers, with or without a leading zero ("3", "03"), to the given names of January to December.
Fst monthNumbers(const char* const (&names)[12]);
Fst asciiDigit();
// Plain digits, no leading zero, at most `maxDigits` of them; with `zero`, "0" too.
Fst plainNumber(int maxDigits, bool zero);

Fst nameToken(const Fst& value);
// `tokens { <kind> { <fields> } }` around the given field machine.
Fst classToken(std::string_view kind, const Fst& fields);
// `<key>: "<value>" `.
Fst fieldOut(std::string_view key, const Fst& value);
Fst cardinalToken(const Fst& digits);
// A leading "-" as the field `negative: "-"`.
Fst negativeOut();
// Asks the driver to keep the fields in the order written.
Fst preserveOrderOut();
// A number run the language cannot read whole, grouped by spaces, followed by `after`: one name
// token, so no class reads the last group of the run as a number of its own ("12 345 kg").
// With `glued`, a word glued to the front of the run ("€12 345 kg") belongs to the name too.
Fst unreadableRunBefore(const Fst& after, const LanguageNumbers& numbers, bool glued = true);
// The same after a sign written before the number ("¥12 345 678"), for text without spaces between words.
Fst unreadableRunAfter(const Fst& before, const LanguageNumbers& numbers);
// A fraction as written: "3/4", "½".
Fst writtenFraction();

// "3/4", "½", "2 1/2", "2½", "2 ½", "-3/8" as a fraction token; `wholeDigits` reads the whole part of a mixed
// number. Denominators are not 0 or 1.
Fst fractionToken(const Fst& wholeDigits);
// The same with only the given denominators (plain digits).
Fst fractionToken(const Fst& wholeDigits, const Fst& denominators);

// Numbers side by side that are a list, not the groups of one number, which a space also sets apart:
// those of three digits each before a conjunction and one more ("101 102 y 103"), and those after a plural
// noun of things numbered one by one ("los números 100 200 300"). Each is read as a cardinal of its own.
ClassGrammar numberListClass(const std::vector<std::string>& conjunctions,
                             const std::vector<std::string>& nouns);

// Words between runs of white space, each a class token or a plain name; `gluedMarks` as for Language.
Fst spacedSentence(const Fst& classTokens, const LanguageNumbers& numbers,
                   const std::vector<std::string>& gluedMarks = {});
// Text without spaces between words; class tokens are cut out of the running text.
Fst unspacedSentence(const Fst& classTokens, const LanguageNumbers& numbers);

// --- verbalize

Fst spaces();
Fst quotedValue();
Fst quoted(const Fst& value);
Fst field(std::string_view key, const Fst& value);
Fst wrapped(std::string_view key, const Fst& inner);
Fst tokenOf(const Fst& inner);
Fst nameVerbalizer();
Fst negativeField(const LanguageNumbers& numbers);
Fst preserveOrderField();
// Digits one by one, each as its name, single spaces between them ("314" to "three one four").
Fst spelledDigits(const std::vector<std::string>& names);
// A telephone token read digit by digit, a comma between groups, the country code after `plus`.
Fst telephoneVerbalizer(const Fst& digitWords, std::string_view plus);

}  // namespace textnorm::grammars
