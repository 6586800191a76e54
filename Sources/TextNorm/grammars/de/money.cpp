/*
 * Builds the German money class from a currency table and a table of scale words, both handed to
 * moneyClassify with the cardinal machines. Each currency row holds its written forms and its
 * major and minor names in singular and plural. The verbalizer turns a tagged token into one of
 * two readings. The first is a major amount with its currency name and an optional minor amount.
 * The second is a number followed by a scale word and the currency.
 */
#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

// "12,50 €", "€12,50", "EUR 3", "1.000 $", "0,99 €", "-5 €", "12,5 €": two decimals are minor units,
// other decimals a decimal amount of the major unit; one is "ein Euro", "ein Cent". German currency
// names do not change after a number ("zwei Euro", "fünf Pfund"); pence do.
ClassGrammar money() {
    // Per row: written forms, then major singular and plural, then minor singular and plural; the
    // yen has empty minor names.
    const std::vector<CurrencyForms> currencies = {{{"€", "EUR"}, "Euro", "Euro", "Cent", "Cent"},
                                                   {{"$", "US$", "USD"}, "Dollar", "Dollar", "Cent", "Cent"},
                                                   {{"£", "GBP"}, "Pfund", "Pfund", "Penny", "Pence"},
                                                   {{"Fr.", "CHF"}, "Franken", "Franken", "Rappen", "Rappen"},
                                                   {{"¥", "JPY"}, "Yen", "Yen", "", ""}};
    const std::vector<ScaleForms> scales = {
        {{"Mio.", "Mio", "Million", "Millionen"}, "Million", "Millionen"},
        {{"Mrd.", "Mrd", "Milliarde", "Milliarden"}, "Milliarde", "Milliarden"},
        {{"Billion", "Billionen"}, "Billion", "Billionen"}};
    const Fst classify = moneyClassify(currencies, integerDigits(), numbers(), ",", scales);
    const Fst unitText = plus(anyByteExcept("\"\\"));
    // A whole major amount takes countWords, so "1" is "ein" ("ein Euro"). With a decimal, the
    // whole part is a cardinal and the digits after the comma are spoken one by one: integer_part
    // 12 with fractional_digits 5 gives "zwölf Komma fünf". Each branch ends in the space before
    // the currency name.
    const Fst majorPart = unite({concat({field("integer_part", quoted(countWords())), insert(" ")}),
                                 concat({field("integer_part", quoted(integerWords())), insert(" Komma "),
                                         field("fractional_digits", quoted(digitWords())), insert(" ")})});
    std::vector<std::string> ones;
    for (const auto& scale : scales) ones.push_back(scale.one);
    // "eine Million Euro", "fünf Millionen Euro", "eins Komma fünf Millionen Euro".
    const Fst scaled =
        concat({unite({field("integer_part", quoted(cross("1", "eine"))),
                       field("integer_part",
                             quoted(compose(difference(plus(asciiDigit()), accept("1")), integerWords()))),
                       concat({field("integer_part", quoted(integerWords())), insert(" Komma "),
                               field("fractional_digits", quoted(digitWords()))})}),
                insert(" "), field("quantity", quoted(unitText)), insert(" "),
                field("currency_maj", quoted(unitText)), preserveOrderField()});
    // In the first branch every piece is optional: integer_part 12, currency_maj "Euro",
    // fractional_part 50 and currency_min "Cent" read "zwölf Euro fünfzig Cent". The minor amount
    // also takes countWords, so 1 is "ein Cent". The second branch is the scaled amount.
    const Fst verbalize = tokenOf(wrapped(
        "money",
        concat({optional(negativeField(numbers())),
                unite({concat({optional(majorPart), optional(field("currency_maj", quoted(unitText))),
                               optional(concat({insert(" "), field("fractional_part", quoted(countWords())),
                                                insert(" "), field("currency_min", quoted(unitText))}))}),
                       scaled})})));
    // The currencies' and the scales' lists from writtenWithStop are joined into the one list the
    // class carries as its last member.
    std::vector<std::string> abbreviations = writtenWithStop(currencies);
    for (const auto& w : writtenWithStop(scales)) abbreviations.push_back(w);
    return {"money", classify, verbalize, 0.0f, abbreviations};
}

}  // namespace textnorm::grammars::de
