/*
 * Classifies amounts in rupees, dollars, euros and pounds, written with a symbol or code, and
 * reads them in Hindi with major and minor units.
 */
#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

// "₹500" पाँच सौ रुपये, "₹1" एक रुपया, "₹12.50" बारह रुपये पचास पैसे, "Rs. 20", "$5" पाँच डॉलर.
ClassGrammar money() {
    // Each row gives the written forms, then the major unit in singular and plural, then the minor
    // unit in singular and plural.
    const std::vector<CurrencyForms> currencies = {
        {{"₹", "Rs.", "Rs", "रु.", "INR"}, "रुपया", "रुपये", "पैसा", "पैसे"},
        {{"$", "US$", "USD"}, "डॉलर", "डॉलर", "सेंट", "सेंट"},
        {{"€", "EUR"}, "यूरो", "यूरो", "सेंट", "सेंट"},
        {{"£", "GBP"}, "पाउंड", "पाउंड", "पेंस", "पेंस"}};
    const Fst classify = moneyClassify(currencies, integerDigits(), numbers(), ".");
    const Fst unitText = plus(anyByteExcept("\"\\"));
    const Fst words = integerWords();
    // The major part is a number, or a number with spelled decimal digits, followed by the space
    // before currency_maj.
    const Fst major = unite({concat({field("integer_part", quoted(words)), insert(" ")}),
                             concat({field("integer_part", quoted(words)), insert(" दशमलव "),
                                     field("fractional_digits", quoted(digitWords())), insert(" ")})});
    const Fst verbalize = tokenOf(
        wrapped("money", concat({optional(negativeField(numbers())), optional(major),
                                 optional(field("currency_maj", quoted(unitText))),
                                 optional(concat({insert(" "), field("fractional_part", quoted(words)),
                                                  insert(" "), field("currency_min", quoted(unitText))}))})));
    return {"money", classify, verbalize, 0.0f, writtenWithStop(currencies)};
}

}  // namespace textnorm::grammars::hi
