#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {
namespace {

struct Currency {
    std::vector<std::string> symbols;  // written before the amount
    std::vector<std::string> codes;    // written before or after it
    std::string one, many, minorOne, minorMany;
};

const std::vector<Currency>& currencies() {
    static const std::vector<Currency> all = {
        {{"$", "US$"}, {"USD"}, "dollar", "dollars", "cent", "cents"},
        {{"€"}, {"EUR"}, "euro", "euros", "cent", "cents"},
        {{"£"}, {"GBP"}, "pound", "pounds", "penny", "pence"},
        {{"¥"}, {"JPY"}, "yen", "yen", "", ""},
        {{"₹"}, {"INR"}, "rupee", "rupees", "paisa", "paise"},
        {{"C$"}, {"CAD"}, "canadian dollar", "canadian dollars", "cent", "cents"},
        {{"A$"}, {"AUD"}, "australian dollar", "australian dollars", "cent", "cents"},
        {{}, {"CHF"}, "swiss franc", "swiss francs", "centime", "centimes"},
        {{"₩"}, {"KRW"}, "won", "won", "", ""},
        {{}, {"CNY", "RMB"}, "yuan", "yuan", "fen", "fen"},
    };
    return all;
}

Fst nonZero() {
    return byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
}

}  // namespace

// "$12.50", "12.50 €", "EUR 3", "-$5", "$0.99", "$1.5 million": the major unit agrees with the amount,
// two decimals are minor units, other decimals are read as a decimal amount of the major unit.
ClassGrammar money() {
    const Fst digit = asciiDigit();
    const Fst integer = integerDigits();
    const Fst one = accept("1");
    const Fst notOne = integerOtherThanOne();
    // Minor units: "00" says nothing, "01" is one, "05" is five.
    const Fst minorValue = unite({concat({remove("0"), nonZero()}), concat({nonZero(), digit})});
    const Fst quantity =
        concat({remove(" "), fieldOut("quantity", oneOf({"thousand", "million", "billion", "trillion"}))});
    const Fst negative = negativeOut();

    std::vector<Fst> tokens;
    std::vector<std::string> trailing;
    for (const auto& c : currencies()) {
        const Fst majOne = fieldOut("currency_maj", insert(c.one));
        const Fst majMany = fieldOut("currency_maj", insert(c.many));
        std::vector<Fst> amounts;
        // Whole amounts, with a minor part that is "00" or absent.
        const Fst noMinor = optional(remove(".00"));
        amounts.push_back(concat({fieldOut("integer_part", one), noMinor, majOne}));
        amounts.push_back(concat({fieldOut("integer_part", notOne), noMinor, majMany}));
        if (!c.minorOne.empty()) {
            const Fst minorOne = concat({fieldOut("fractional_part", cross("01", "1")),
                                         fieldOut("currency_min", insert(c.minorOne))});
            const Fst minorMany =
                concat({fieldOut("fractional_part",
                                 compose(difference(concat({digit, digit}), accept("01")), minorValue)),
                        fieldOut("currency_min", insert(c.minorMany))});
            const Fst minor = concat({remove("."), unite({minorOne, minorMany})});
            amounts.push_back(concat({fieldOut("integer_part", one), majOne, minor}));
            amounts.push_back(
                concat({fieldOut("integer_part", compose(notOne, difference(plus(digit), accept("0")))),
                        majMany, minor}));
            // "$0.50" is fifty cents.
            amounts.push_back(concat({remove("0"), minor}));
        }
        // "$12.5", "$1.234": a decimal amount of the major unit.
        const Fst fraction =
            concat({remove("."),
                    fieldOut("fractional_digits", unite({digit, concat({digit, digit, plus(digit)})}))});
        amounts.push_back(concat({fieldOut("integer_part", integer), fraction, majMany}));
        // "$1.5 million", "$3 billion".
        const Fst scaled = concat(
            {fieldOut("integer_part", integer),
             optional(concat({remove("."), fieldOut("fractional_digits", plus(digit))})), quantity, majMany});
        const Fst amount = unite({unite(amounts), scaled});
        // The token carries the currency's words, so its symbol or code is only read, before the amount
        // ("$5", "EUR 5") or after it ("5 EUR", "5€").
        std::vector<Fst> leads;
        for (const auto& symbol : c.symbols) leads.push_back(remove(symbol));
        for (const auto& code : c.codes) leads.push_back(remove(code + " "));
        std::vector<std::string> after = c.codes;
        for (const auto& symbol : c.symbols) {
            if (symbol.find('$') == std::string::npos) after.push_back(symbol);
        }
        std::vector<Fst> trails;
        for (const auto& a : after) trails.push_back(concat({optional(remove(" ")), remove(a)}));
        trailing.insert(trailing.end(), after.begin(), after.end());
        tokens.push_back(unite({concat({optional(negative), unite(leads), amount}),
                                concat({optional(negative), amount, unite(trails)})}));
    }
    const Fst classify = unite({classToken("money", concat({unite(tokens), preserveOrderOut()})),
                                unreadableRunBefore(oneOf(trailing), numbers())});

    const Fst words = integerWords();
    const Fst unitText = plus(anyByteExcept("\"\\"));
    const Fst verbalize = tokenOf(wrapped(
        "money", concat({optional(negativeField(numbers())),
                         optional(concat({field("integer_part", quoted(words)), insert(" ")})),
                         optional(concat({insert("point "), field("fractional_digits", quoted(digitWords())),
                                          insert(" ")})),
                         optional(concat({field("quantity", quoted(unitText)), insert(" ")})),
                         optional(field("currency_maj", quoted(unitText))),
                         optional(concat({insert(" "), field("fractional_part", quoted(words)), insert(" "),
                                          field("currency_min", quoted(unitText))})),
                         preserveOrderField()})));
    return {"money", classify, verbalize};
}

}  // namespace textnorm::grammars::en
