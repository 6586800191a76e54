#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

// "12,50 €" douze euros et cinquante centimes, "1 £" une livre, "21 €" vingt et un euros, "0,01 €" un
// centime, "1 000 000 €" un million d'euros, "12,5 €" douze virgule cinq euros.
ClassGrammar money() {
    const Fst classify = moneyClassify({{{"€", "EUR"}, "euro", "euros", "centime", "centimes"},
                                             {{"$", "US$", "USD"}, "dollar", "dollars", "cent", "cents"},
                                             {{"£", "GBP"}, "livre", "livres", "penny", "pence"},
                                             {{"CHF"}, "franc", "francs", "centime", "centimes"},
                                             {{"¥", "JPY"}, "yen", "yens", "", ""}},
                                            integerDigits(), numbers());
    const Fst unitText = plus(anyByteExcept("\"\\"));
    const Fst major = unite({agreeingCount("integer_part", "currency_maj", {"livre", "livres"}),
                             concat({field("integer_part", quoted(integerWords())), insert(" virgule "),
                                     field("fractional_digits", quoted(digitWords())), insert(" "),
                                     field("currency_maj", quoted(unitText))})});
    const Fst minor = agreeingCount("fractional_part", "currency_min", {});
    const Fst verbalize =
        tokenOf(wrapped("money", concat({optional(negativeField(numbers())),
                                         unite({major, minor, concat({major, insert(" et "), minor})})})));
    return {"money", classify, verbalize};
}

}  // namespace textnorm::grammars::fr
