/*
 * Reads amounts of money in Spanish. A currency table gives the written symbols and codes with the
 * words for major and minor units, and a scale table gives the written scale words. moneyClassify
 * takes both, with "," as the decimal mark. The verbalizer reads a token as a major amount, a
 * minor one, a major "con" a minor, or a scaled amount joined to the currency by "de".
 */
#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {

// "12,50 €" doce euros con cincuenta céntimos, "1 £" una libra, "21 €" veintiún euros, "0,01 €" un
// céntimo, "12,5 €" doce coma cinco euros: the number agrees with the currency's gender.
ClassGrammar money() {
    const std::vector<CurrencyForms> currencies = {
        {{"€", "EUR"}, "euro", "euros", "céntimo", "céntimos"},
        {{"$", "US$", "USD"}, "dólar", "dólares", "centavo", "centavos"},
        {{"£", "GBP"}, "libra", "libras", "penique", "peniques"},
        {{"MXN"}, "peso", "pesos", "centavo", "centavos"},
        {{"¥", "JPY"}, "yen", "yenes", "", ""}};
    const std::vector<ScaleForms> scales = {{{"millón", "millones"}, "millón", "millones"},
                                            {{"mil millones"}, "mil millones", "mil millones"},
                                            {{"millardo", "millardos"}, "millardo", "millardos"},
                                            {{"billón", "billones"}, "billón", "billones"}};
    const Fst classify = moneyClassify(currencies, integerDigits(), numbers(), ",", scales);
    // Only "libra" is feminine among the major units, in both singular and plural.
    const std::vector<std::string> feminine = {"libra", "libras"};
    const Fst unitText = plus(anyByteExcept("\"\\"));
    // A whole amount agrees with the currency. A decimal one is read with "coma" and digit by
    // digit: "12,5 €" is "doce coma cinco euros".
    const Fst major = unite({agreeingCount("integer_part", "currency_maj", feminine),
                             concat({field("integer_part", quoted(integerWords())), insert(" coma "),
                                     field("fractional_digits", quoted(digitWords())), insert(" "),
                                     field("currency_maj", quoted(unitText))})});
    // Minor units are all masculine, so the empty list gives the masculine count: "0,01 €" is "un
    // céntimo".
    const Fst minor = agreeingCount("fractional_part", "currency_min", {});
    // "un millón de euros", "cinco mil millones de dólares", "uno coma cinco millones de euros".
    const Fst thousandMillions = field("quantity", quoted(accept("mil millones")));
    // The scale words are masculine. A "1" before "mil millones" is dropped ("mil millones de
    // euros"), and any other number before it is counted ("cinco mil millones"). Other scales take
    // the count directly ("un millón de euros"), or a decimal with "coma".
    const Fst scaled = concat(
        {unite({concat({field("integer_part", quoted(countWords(Agreement::masculine))), insert(" "),
                        field("quantity", quoted(difference(unitText, accept("mil millones"))))}),
                concat({field("integer_part", quoted(remove("1"))), thousandMillions}),
                concat({field("integer_part", quoted(compose(difference(plus(asciiDigit()), accept("1")),
                                                             countWords(Agreement::masculine)))),
                        insert(" "), thousandMillions}),
                concat({field("integer_part", quoted(integerWords())), insert(" coma "),
                        field("fractional_digits", quoted(digitWords())), insert(" "),
                        field("quantity", quoted(unitText))})}),
         insert(" de "), field("currency_maj", quoted(unitText)), preserveOrderField()});
    const Fst verbalize = tokenOf(
        wrapped("money", concat({optional(negativeField(numbers())),
                                 unite({major, minor, concat({major, insert(" con "), minor}), scaled})})));
    return {"money", classify, verbalize, 0.0f, writtenWithStop(currencies)};
}

}  // namespace textnorm::grammars::es
