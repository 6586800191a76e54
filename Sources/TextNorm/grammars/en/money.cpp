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

// Symbols and codes before the amount: "$5", "EUR 5".
Fst writtenBefore(const Currency& c) {
    std::vector<Fst> leads;
    for (const auto& symbol : c.symbols) leads.push_back(remove(symbol));
    for (const auto& code : c.codes) leads.push_back(remove(code + " "));
    return unite(leads);
}

// Codes go after the amount too ("5 EUR"), and so do the symbols other than the dollar's ("5 €").
std::vector<std::string> writtenAfter(const Currency& c) {
    std::vector<std::string> after = c.codes;
    for (const auto& symbol : c.symbols) {
        if (symbol.find('$') == std::string::npos) after.push_back(symbol);
    }
    return after;
}

enum class Major { none, one, many };
enum class Minor { none, one, many };

// The currency's fields after the amount: its major unit, then its minor unit.
Fst currencyWords(const Currency& c, Major major, Minor minor) {
    std::vector<Fst> parts;
    if (major != Major::none)
        parts.push_back(fieldOut("currency_maj", insert(major == Major::one ? c.one : c.many)));
    if (minor != Minor::none)
        parts.push_back(fieldOut("currency_min", insert(minor == Minor::one ? c.minorOne : c.minorMany)));
    return concat(parts);
}

Fst nonZero() {
    return byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
}

}  // namespace

// "$12.50", "12.50 €", "EUR 3", "-$5", "$0.99", "$1.5 million": the major unit agrees with the amount,
// two decimals are minor units, other decimals are read as a decimal amount of the major unit. The
// token's fields come in the order read; the verbalizer takes the one that puts the major unit before
// the minor part.
ClassGrammar money() {
    const Fst digit = asciiDigit();
    const Fst integer = integerDigits();
    const Fst one = accept("1");
    const Fst notOne = integerOtherThanOne();
    const Fst many = compose(notOne, difference(plus(digit), accept("0")));
    // Minor units: "00" says nothing, "01" is one, "05" is five.
    const Fst minorOne = concat({remove("."), fieldOut("fractional_part", cross("01", "1"))});
    const Fst minorMany =
        concat({remove("."),
                fieldOut("fractional_part",
                         compose(difference(concat({digit, digit}), accept("01")),
                                 unite({concat({remove("0"), nonZero()}), concat({nonZero(), digit})})))});
    const Fst noMinor = optional(remove(".00"));
    const Fst decimals = concat(
        {remove("."), fieldOut("fractional_digits", unite({digit, concat({digit, digit, plus(digit)})}))});
    const Fst quantity =
        concat({remove(" "), fieldOut("quantity", oneOf({"thousand", "million", "billion", "trillion"}))});
    const Fst scaled =
        concat({fieldOut("integer_part", integer),
                optional(concat({remove("."), fieldOut("fractional_digits", plus(digit))})), quantity});

    // The amount is read before the currency's words are written, so a number followed by a currency
    // code is one path whatever the currency, and a currency symbol picks its path at once.
    struct Amount {
        Fst fields;
        Major major;
        Minor minor;
    };
    const Fst integerOne = fieldOut("integer_part", one);
    const Fst integerMany = fieldOut("integer_part", many);
    const std::vector<Amount> amounts = {
        {concat({integerOne, noMinor}), Major::one, Minor::none},
        {concat({fieldOut("integer_part", notOne), noMinor}), Major::many, Minor::none},
        {concat({integerOne, minorOne}), Major::one, Minor::one},
        {concat({integerOne, minorMany}), Major::one, Minor::many},
        {concat({integerMany, minorOne}), Major::many, Minor::one},
        {concat({integerMany, minorMany}), Major::many, Minor::many},
        // "$0.50" is fifty cents.
        {concat({remove("0"), minorOne}), Major::none, Minor::one},
        {concat({remove("0"), minorMany}), Major::none, Minor::many},
        // "$12.5", "$1.234": a decimal amount of the major unit.
        {concat({fieldOut("integer_part", integer), decimals}), Major::many, Minor::none},
    };

    std::vector<std::string> trailing;
    for (const auto& c : currencies()) {
        for (const auto& written : writtenAfter(c)) trailing.push_back(written);
    }
    std::vector<Fst> tokens, amountFirst;
    // "$1.5 million", "$3 billion".
    for (const auto& c : currencies()) {
        tokens.push_back(concat({writtenBefore(c), scaled, currencyWords(c, Major::many, Minor::none)}));
    }
    for (const auto& a : amounts) {
        std::vector<Fst> afterAmount;
        for (const auto& c : currencies()) {
            if (a.minor != Minor::none && c.minorOne.empty()) continue;
            const Fst words = currencyWords(c, a.major, a.minor);
            tokens.push_back(concat({writtenBefore(c), a.fields, words}));
            std::vector<Fst> trails;
            for (const auto& written : writtenAfter(c)) trails.push_back(remove(written));
            afterAmount.push_back(concat({optional(remove(" ")), unite(trails), words}));
        }
        amountFirst.push_back(concat({a.fields, unite(afterAmount)}));
    }
    // Every number of the text enters these, so their shared starts are read once.
    tokens.push_back(optimize(unite(amountFirst)));
    const Fst classify = unite({classToken("money", concat({optional(negativeOut()), unite(tokens)})),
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
                                          field("currency_min", quoted(unitText))}))})));
    return {"money", classify, verbalize};
}

}  // namespace textnorm::grammars::en
