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
Fst asciiDigit();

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
Fst unreadableRunBefore(const Fst& after, const LanguageNumbers& numbers);

// Words between runs of white space, each a class token or a plain name.
Fst spacedSentence(const Fst& classTokens, const LanguageNumbers& numbers);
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

}  // namespace textnorm::grammars
