#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

// "12,50 €", "€12,50", "EUR 3", "1.000 $", "0,99 €", "-5 €", "12,5 €": two decimals are minor units,
// other decimals a decimal amount of the major unit; one is "ein Euro", "ein Cent". German currency
// names do not change after a number ("zwei Euro", "fünf Pfund"); pence do.
ClassGrammar money() {
    const Fst classify = moneyClassify({{{"€", "EUR"}, "Euro", "Euro", "Cent", "Cent"},
                                             {{"$", "US$", "USD"}, "Dollar", "Dollar", "Cent", "Cent"},
                                             {{"£", "GBP"}, "Pfund", "Pfund", "Penny", "Pence"},
                                             {{"Fr.", "CHF"}, "Franken", "Franken", "Rappen", "Rappen"},
                                             {{"¥", "JPY"}, "Yen", "Yen", "", ""}},
                                            integerDigits(), numbers());
    const Fst unitText = plus(anyByteExcept("\"\\"));
    const Fst majorPart = unite({concat({field("integer_part", quoted(countWords())), insert(" ")}),
                                 concat({field("integer_part", quoted(integerWords())), insert(" Komma "),
                                         field("fractional_digits", quoted(digitWords())), insert(" ")})});
    const Fst verbalize = tokenOf(
        wrapped("money", concat({optional(negativeField(numbers())), optional(majorPart),
                                 optional(field("currency_maj", quoted(unitText))),
                                 optional(concat({insert(" "), field("fractional_part", quoted(countWords())),
                                                  insert(" "), field("currency_min", quoted(unitText))}))})));
    return {"money", classify, verbalize};
}

}  // namespace textnorm::grammars::de
