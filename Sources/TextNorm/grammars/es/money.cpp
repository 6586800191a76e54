#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {
namespace {

struct EsCurrency {
    std::vector<std::string> written;  // symbols and codes, before or after the amount
    std::string one, many, minorOne, minorMany;
    bool feminine = false;
};

const std::vector<EsCurrency>& esCurrencies() {
    static const std::vector<EsCurrency> all = {
        {{"€", "EUR"}, "euro", "euros", "céntimo", "céntimos"},
        {{"$", "US$", "USD"}, "dólar", "dólares", "centavo", "centavos"},
        {{"£", "GBP"}, "libra", "libras", "penique", "peniques", true},
        {{"MXN"}, "peso", "pesos", "centavo", "centavos"},
        {{"¥", "JPY"}, "yen", "yenes", "", ""},
    };
    return all;
}

enum class EsCount { none, one, many };

}  // namespace

// "12,50 €" doce euros con cincuenta céntimos, "1 £" una libra, "21 €" veintiún euros, "0,01 €" un
// céntimo, "12,5 €" doce coma cinco euros: the number agrees with the currency's gender.
ClassGrammar money() {
    const Fst digit = asciiDigit();
    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const Fst one = fieldOut("integer_part", accept("1"));
    const Fst many = fieldOut("integer_part", compose(integerDigits(), difference(plus(digit), accept("1"))));
    const Fst manyNotZero = fieldOut(
        "integer_part", compose(integerDigits(), difference(plus(digit), unite({accept("0"), accept("1")}))));
    const Fst minorOne = concat({remove(","), fieldOut("fractional_part", cross("01", "1"))});
    const Fst minorMany = concat(
        {remove(","), fieldOut("fractional_part",
                               compose(difference(concat({digit, digit}), accept("01")),
                                       unite({concat({remove("0"), nonZero}), concat({nonZero, digit})})))});
    const Fst noMinor = optional(remove(",00"));
    const Fst decimals =
        concat({fieldOut("integer_part", integerDigits()), remove(","),
                fieldOut("fractional_digits", unite({digit, concat({digit, digit, plus(digit)})}))});
    struct Amount {
        Fst fields;
        EsCount major, minor;
    };
    const std::vector<Amount> amounts = {
        {concat({one, noMinor}), EsCount::one, EsCount::none},
        {concat({many, noMinor}), EsCount::many, EsCount::none},
        {concat({one, minorOne}), EsCount::one, EsCount::one},
        {concat({one, minorMany}), EsCount::one, EsCount::many},
        {concat({manyNotZero, minorOne}), EsCount::many, EsCount::one},
        {concat({manyNotZero, minorMany}), EsCount::many, EsCount::many},
        {concat({remove("0"), minorOne}), EsCount::none, EsCount::one},
        {concat({remove("0"), minorMany}), EsCount::none, EsCount::many},
        {decimals, EsCount::many, EsCount::none},
    };
    // The amount is read once before the currency after it is known.
    std::vector<Fst> tokens;
    std::vector<std::string> trailing, feminine;
    std::vector<std::vector<Fst>> afterAmount(amounts.size());
    for (const auto& c : esCurrencies()) {
        trailing.insert(trailing.end(), c.written.begin(), c.written.end());
        if (c.feminine) feminine.insert(feminine.end(), {c.one, c.many});
        std::vector<Fst> before, after;
        for (const auto& w : c.written) {
            before.push_back(remove(w));
            before.push_back(remove(w + " "));
            after.push_back(concat({optional(remove(" ")), remove(w)}));
        }
        for (std::size_t i = 0; i < amounts.size(); ++i) {
            const Amount& a = amounts[i];
            if (a.minor != EsCount::none && c.minorOne.empty()) continue;
            std::vector<Fst> words;
            if (a.major != EsCount::none)
                words.push_back(fieldOut("currency_maj", insert(a.major == EsCount::one ? c.one : c.many)));
            if (a.minor != EsCount::none)
                words.push_back(
                    fieldOut("currency_min", insert(a.minor == EsCount::one ? c.minorOne : c.minorMany)));
            const Fst named = concat(words);
            tokens.push_back(concat({unite(before), a.fields, named}));
            afterAmount[i].push_back(concat({unite(after), named}));
        }
    }
    for (std::size_t i = 0; i < amounts.size(); ++i)
        tokens.push_back(concat({amounts[i].fields, unite(afterAmount[i])}));
    const Fst classify = unite({classToken("money", concat({optional(negativeOut()), unite(tokens)})),
                                unreadableRunBefore(oneOf(trailing), numbers())});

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
