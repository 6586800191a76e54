#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {

// "12,50 €" doce euros con cincuenta céntimos, "1 £" una libra, "21 €" veintiún euros, "0,01 €" un
// céntimo, "12,5 €" doce coma cinco euros: the number agrees with the currency's gender.
ClassGrammar money() {
    const Fst classify = moneyClassify({{{"€", "EUR"}, "euro", "euros", "céntimo", "céntimos"},
                                             {{"$", "US$", "USD"}, "dólar", "dólares", "centavo", "centavos"},
                                             {{"£", "GBP"}, "libra", "libras", "penique", "peniques"},
                                             {{"MXN"}, "peso", "pesos", "centavo", "centavos"},
                                             {{"¥", "JPY"}, "yen", "yenes", "", ""}},
                                            integerDigits(), numbers());
    const std::vector<std::string> feminine = {"libra", "libras"};
    const Fst unitText = plus(anyByteExcept("\"\\"));
    const Fst major = unite({agreeingCount("integer_part", "currency_maj", feminine),
                             concat({field("integer_part", quoted(integerWords())), insert(" coma "),
                                     field("fractional_digits", quoted(digitWords())), insert(" "),
                                     field("currency_maj", quoted(unitText))})});
    const Fst minor = agreeingCount("fractional_part", "currency_min", {});
    const Fst verbalize =
        tokenOf(wrapped("money", concat({optional(negativeField(numbers())),
                                         unite({major, minor, concat({major, insert(" con "), minor})})})));
    return {"money", classify, verbalize};
}

}  // namespace textnorm::grammars::es
