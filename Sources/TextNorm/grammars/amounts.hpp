#pragma once

// Money and measures as most languages write them ("12,50 €", "3,5 km", "₹12.50"): the classify side,
// shared, with the language's decimal mark; each language verbalizes the fields its own way.

#include <string>
#include <vector>

#include "TextNorm/grammars/builder.hpp"
#include "TextNorm/grammars/numbers.hpp"

namespace textnorm::grammars {

struct CurrencyForms {
    std::vector<std::string> written;  // symbols and codes, before or after the amount
    std::string one, many;
    std::string minorOne, minorMany;  // empty: the currency has no minor unit
};

// A scale word after an amount ("5 Mio. €", "€ 5 millones"): its written forms and what the token says
// after one ("Million") and after any other amount ("Millionen").
struct ScaleForms {
    std::vector<std::string> written;
    std::string one, many;
};

// `integer_part` with `currency_maj` ("1" takes `one`), `fractional_part` with `currency_min` for two
// decimals (none for ",00"; "0,50" has no major part), or `integer_part` and `fractional_digits` with
// the plural for other decimals. `integerDigits` reads a written whole number to plain digits. With a
// scale word, the currency before or after the amount: `integer_part`, `fractional_digits` for any
// decimals, `quantity` (`one` after exactly "1") and `currency_maj` in the plural, in that order.
Fst moneyClassify(const std::vector<CurrencyForms>& currencies, const Fst& integerDigits,
                  const LanguageNumbers& numbers, const std::string& decimalMark = ",",
                  const std::vector<ScaleForms>& scales = {});

struct UnitForms {
    std::vector<std::string> written;
    std::string one, many;
};

// The written forms that end with a full stop ("Std.", "Fr."), for ClassGrammar::abbreviations.
std::vector<std::string> writtenWithStop(const std::vector<CurrencyForms>& currencies);
std::vector<std::string> writtenWithStop(const std::vector<UnitForms>& units);
std::vector<std::string> writtenWithStop(const std::vector<ScaleForms>& scales);

// `integer_part`, optional `fractional_part` and `units`, in that order: "1" takes `one`, and so do
// decimals below two with `singularBelowTwo`; the rest take `many`.
Fst measureClassify(const std::vector<UnitForms>& units, const Fst& integerDigits,
                    const LanguageNumbers& numbers, bool singularBelowTwo = false,
                    const std::string& decimalMark = ",");

}  // namespace textnorm::grammars
