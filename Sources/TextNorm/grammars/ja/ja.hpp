#pragma once

#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/classes.hpp"
#include "TextNorm/grammars/numbers.hpp"
#include "TextNorm/grammars/tokens.hpp"

namespace textnorm::grammars::ja {

LanguageNumbers numbers();

// Shared by the classes that read numbers; kanji numerals throughout.
Fst integerDigits();  // a written cardinal ("1,234", "１２３４") to its plain digits
Fst integerWords();   // "1234" to "千二百三十四", "0" to "零"
Fst digitWords();     // "314" to "三一四", "05" to "零五" (Chinese reads digits the same)
Fst clockWords();     // the fields of a clock time, "14" "30" to "十四時三十分"

ClassGrammar ordinal();
ClassGrammar decimal();
ClassGrammar fraction();
ClassGrammar money();
ClassGrammar measure();
ClassGrammar date();
ClassGrammar time();
ClassGrammar telephone();
ClassGrammar electronic();
ClassGrammar whitelist();

// Languages written without spaces read a classify token that keeps its order in the order the
// verbalizer wants: the token's fields are then tried in every order.
Fst anyFieldOrder(const Fst& token);
// E-mail addresses and URLs with the signs said as words and nothing put between the words.
ClassGrammar unspacedElectronicClass(const ElectronicWords& words);

// Shared with Chinese, which writes these the same way.
// A Latin code before a hyphen and a number read unsigned ("ABC-123").
ClassGrammar codeOf(const Fst& integerDigits);
// Decimals with 点 between the whole part and the digits after the point.
ClassGrammar decimalOf(const LanguageNumbers& numbers, const Fst& integerDigits, const Fst& integerWords);
// Amounts before or after a currency sign or name, the number read once whatever the currency; two
// decimals are minor units, where the currency has them ("0.50" has a whole part of 0).
Fst moneyTokens(const std::vector<CurrencyForms>& currencies, const Fst& integerDigits,
                const LanguageNumbers& numbers);
// The whole part and major currency before minor units in `words`, or (`zero`) a whole part of 0,
// which is not said.
Fst wholeBeforeMinor(const Fst& words, bool zero);
// An amount and a unit ("3.5kg") as a measure token, the number read once whatever the unit.
Fst measureTokens(const std::vector<std::pair<std::string, std::string>>& units, const Fst& integerDigits,
                  const LanguageNumbers& numbers);
// `from` to `to`, with or without a leading zero ("07"), in ASCII (or also full-width) digits, as plain
// digits.
Fst numbersBetween(int from, int to, bool fullWidth = false);
// `month` and `day` fields for a month, `gap`, and a day that month has ("2/30" is no date).
Fst monthAndDay(const Fst& gap, const Fst& end, bool fullWidth = false);
// Digits with two or more slashes between them, as one name: what no date reads stays as written.
Fst slashRun();
// An ASCII or full-width digit, as its ASCII digit.
Fst anyDigit();
Fst digitsBetween(int least, int most);
// "14:30", "09:05:10" as `hours`, `minutes` and `seconds` fields, hours up to `lastHour`.
Fst clockFields(int lastHour = 23);
// The same, or "3:30 PM", "9:00am", as a time token, am and pm as the given `suffix` words.
Fst clockTime(const char* am, const char* pm);

// The language's classes in the order their classify pieces are united.
Language language();

}  // namespace textnorm::grammars::ja
