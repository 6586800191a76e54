#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {
namespace {

struct DeCurrency {
    std::vector<std::string> symbols;  // before or after the amount
    std::vector<std::string> codes;
    std::string major, minorOne, minorMany;
};

// German currency names do not change after a number ("zwei Euro", "fünf Pfund"); pence do.
const std::vector<DeCurrency>& deCurrencies() {
    static const std::vector<DeCurrency> all = {
        {{"€"}, {"EUR"}, "Euro", "Cent", "Cent"},
        {{"$", "US$"}, {"USD"}, "Dollar", "Cent", "Cent"},
        {{"£"}, {"GBP"}, "Pfund", "Penny", "Pence"},
        {{"Fr."}, {"CHF"}, "Franken", "Rappen", "Rappen"},
        {{"¥"}, {"JPY"}, "Yen", "", ""},
    };
    return all;
}

enum class DeMinor { none, one, many };

}  // namespace

// "12,50 €", "€12,50", "EUR 3", "1.000 $", "0,99 €", "-5 €", "12,5 €": two decimals are minor units,
// other decimals a decimal amount of the major unit; one is "ein Euro", "ein Cent".
ClassGrammar money() {
    const Fst digit = asciiDigit();
    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const Fst integer = fieldOut("integer_part", integerDigits());
    // "0,50 €" is fifty cents, not zero euros and fifty cents.
    const Fst someMajor =
        fieldOut("integer_part", compose(integerDigits(), difference(plus(digit), accept("0"))));
    const Fst minorOne = concat({remove(","), fieldOut("fractional_part", cross("01", "1"))});
    const Fst minorMany = concat(
        {remove(","), fieldOut("fractional_part",
                               compose(difference(concat({digit, digit}), accept("01")),
                                       unite({concat({remove("0"), nonZero}), concat({nonZero, digit})})))});
    const Fst noMinor = optional(unite({remove(",00"), remove(",-"), remove(",–")}));
    const Fst decimals = concat(
        {remove(","), fieldOut("fractional_digits", unite({digit, concat({digit, digit, plus(digit)})}))});
    struct Amount {
        Fst fields;
        bool major;
        DeMinor minor;
    };
    const std::vector<Amount> amounts = {
        {concat({integer, noMinor}), true, DeMinor::none},
        {concat({someMajor, minorOne}), true, DeMinor::one},
        {concat({someMajor, minorMany}), true, DeMinor::many},
        {concat({remove("0"), minorOne}), false, DeMinor::one},
        {concat({remove("0"), minorMany}), false, DeMinor::many},
        {concat({integer, decimals}), true, DeMinor::none},
    };
    // The amount is read once before the currency after it is known, so digits followed by a symbol or
    // code are one path whatever the currency; a symbol before the amount picks its path at once.
    std::vector<Fst> tokens;
    std::vector<std::string> trailing;
    std::vector<std::vector<Fst>> afterAmount(amounts.size());
    for (const auto& c : deCurrencies()) {
        std::vector<std::string> written = c.symbols;
        written.insert(written.end(), c.codes.begin(), c.codes.end());
        trailing.insert(trailing.end(), written.begin(), written.end());
        std::vector<Fst> before, after;
        for (const auto& w : written) {
            before.push_back(remove(w));
            before.push_back(remove(w + " "));
            after.push_back(concat({optional(remove(" ")), remove(w)}));
        }
        for (std::size_t i = 0; i < amounts.size(); ++i) {
            const Amount& a = amounts[i];
            if (a.minor != DeMinor::none && c.minorOne.empty()) continue;
            std::vector<Fst> words;
            if (a.major) words.push_back(fieldOut("currency_maj", insert(c.major)));
            if (a.minor != DeMinor::none)
                words.push_back(
                    fieldOut("currency_min", insert(a.minor == DeMinor::one ? c.minorOne : c.minorMany)));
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
