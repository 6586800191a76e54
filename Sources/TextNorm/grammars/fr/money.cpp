/*
 * Builds the French money class. moneyClassify turns an amount and its currency or scale word into
 * integer, fractional, currency and quantity fields. Verbalize reads either a major amount, a
 * minor amount alone, both joined by "et", or a scaled amount that takes "de" or "d'" before the
 * currency. agreeingCount makes the number agree with the currency's gender: "livre" is the only
 * feminine major unit, and minor units are all read as masculine.
 */
#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

// "12,50 €" douze euros et cinquante centimes, "1 £" une livre, "21 €" vingt et un euros, "0,01 €" un
// centime, "1 000 000 €" un million d'euros, "12,5 €" douze virgule cinq euros.
ClassGrammar money() {
    const std::vector<CurrencyForms> currencies = {
        {{"€", "EUR"}, "euro", "euros", "centime", "centimes"},
        {{"$", "US$", "USD"}, "dollar", "dollars", "cent", "cents"},
        {{"£", "GBP"}, "livre", "livres", "penny", "pence"},
        {{"CHF"}, "franc", "francs", "centime", "centimes"},
        {{"¥", "JPY"}, "yen", "yens", "", ""}};
    const std::vector<ScaleForms> scales = {
        {{"million", "millions"}, "million", "millions"},
        {{"milliard", "milliards", "Md", "Mds"}, "milliard", "milliards"}};
    const Fst classify = moneyClassify(currencies, integerDigits(), numbers(), ",", scales);
    const Fst unitText = plus(anyByteExcept("\"\\"));
    // A whole amount goes through agreeingCount ("1 £" une livre); "12,5 €" reads its fractional
    // digits one by one after "virgule".
    const Fst major = unite({agreeingCount("integer_part", "currency_maj", {"livre", "livres"}),
                             concat({field("integer_part", quoted(integerWords())), insert(" virgule "),
                                     field("fractional_digits", quoted(digitWords())), insert(" "),
                                     field("currency_maj", quoted(unitText))})});
    // The empty list reads every minor unit as masculine: "0,01 €" un centime.
    const Fst minor = agreeingCount("fractional_part", "currency_min", {});
    // "un million d'euros", "cinq milliards de dollars", "un virgule cinq million d'euros": below two the
    // scale word stays singular.
    const Fst belowTwo = unite({accept("0"), accept("1")});
    // Each scale gets four readings: exactly "1" stays singular ("un million"), any other integer
    // takes the plural, and a decimal keeps the singular when its whole part is 0 or 1 ("un
    // virgule cinq million") and the plural otherwise.
    std::vector<Fst> quantities;
    for (const char* scale : {"million", "milliard"}) {
        const std::string many = std::string(scale) + "s";
        quantities.push_back(concat({field("integer_part", quoted(cross("1", "un"))), insert(" "),
                                     field("quantity", quoted(accept(scale)))}));
        quantities.push_back(
            concat({field("integer_part",
                          quoted(compose(difference(plus(asciiDigit()), accept("1")), integerWords()))),
                    insert(" "), field("quantity", quoted(accept(many)))}));
        // In decimal readings the quantity field holds the plural form and is rewritten to the
        // word that is said.
        const auto decimals = [&](const Fst& whole, const std::string& said) {
            return concat({field("integer_part", quoted(compose(whole, integerWords()))), insert(" virgule "),
                           field("fractional_digits", quoted(digitWords())), insert(" "),
                           field("quantity", quoted(cross(many, said)))});
        };
        quantities.push_back(decimals(belowTwo, scale));
        quantities.push_back(decimals(difference(plus(asciiDigit()), belowTwo), many));
    }
    // A currency name starting with an ASCII vowel takes "d'" ("d'euros"), any other takes "de"
    // ("de dollars").
    const Fst vowel = byteSet({'a', 'e', 'i', 'o', 'u', 'y'});
    const Fst currencyName = plus(anyByteExcept("\"\\"));
    const Fst scaled = concat(
        {unite(quantities),
         unite({concat({insert(" d'"),
                        field("currency_maj",
                              quoted(compose(currencyName, concat({vowel, star(anyByteExcept(""))}))))}),
                concat({insert(" de "),
                        field("currency_maj",
                              quoted(difference(currencyName, concat({vowel, star(anyByteExcept(""))}))))})}),
         preserveOrderField()});
    // "0,01 €" matches minor alone, while "12,50 €" joins major and minor with "et".
    const Fst verbalize = tokenOf(
        wrapped("money", concat({optional(negativeField(numbers())),
                                 unite({major, minor, concat({major, insert(" et "), minor}), scaled})})));
    return {"money", classify, verbalize, 0.0f, writtenWithStop(currencies)};
}

}  // namespace textnorm::grammars::fr
