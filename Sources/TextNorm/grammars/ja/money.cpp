/*
 * Builds the Japanese money class. moneyTokens makes one token per currency with its sign or name
 * before the amount, and one shared token with the name after the amount. Each token reads the
 * amount once and then picks a tail: no minor units, a decimal major amount, or two-digit minor
 * units where the currency has them. Currency names are inserted as field values. The verbalizer
 * reads either a whole part, optional 点 digits and the major name, or a whole part and major name
 * followed by the minor units. A whole part of 0 goes unsaid.
 */
#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

Fst moneyTokens(const std::vector<CurrencyForms>& currencies, const Fst& integerDigits,
                const LanguageNumbers& numbers) {
    const Fst digit = asciiDigit();
    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    // ".00" and the dash forms mean no minor units and are dropped, so "$12.00" reads like "$12".
    const Fst noMinor = optional(unite({remove(".00"), remove(".-"), remove(".–")}));
    // The minor units are exactly two digits, not both zero. "05" becomes "5" by dropping its zero
    // and "50" stays, so "$12.50" gives a fractional_part of 50.
    const Fst minor =
        concat({remove("."), fieldOut("fractional_part",
                                      unite({concat({remove("0"), nonZero}), concat({nonZero, digit})}))});
    // Behind the minor units where a currency has them.
    const Fst decimals = weighted(concat({remove("."), fieldOut("fractional_digits", plus(digit))}), 0.1f);
    // Inserts the major name and, with withMinor, the minor name as field values; nothing is read
    // from the input.
    const auto names = [](const CurrencyForms& c, bool withMinor) {
        const Fst major = fieldOut("currency_maj", insert(c.one));
        return withMinor ? concat({major, fieldOut("currency_min", insert(c.minorOne))}) : major;
    };
    // One reading of the amount, whatever follows it: the tails after the whole part say which names
    // the token takes.
    const auto amountThen = [&](const Fst& major, const std::optional<Fst>& majorAndMinor) {
        std::vector<Fst> tails{concat({noMinor, major}), concat({decimals, major})};
        // The two-digit minor tail is offered only when majorAndMinor is given. For 円, "1000.50"
        // can therefore only take the weighted decimal tail.
        if (majorAndMinor) tails.push_back(concat({minor, *majorAndMinor}));
        return concat({fieldOut("integer_part", integerDigits), unite(tails)});
    };
    std::vector<Fst> tokens, afterMajor, afterBoth;
    std::vector<std::string> trailing, leading;
    for (const auto& c : currencies) {
        const bool hasMinor = !c.minorOne.empty();
        std::vector<Fst> before, after;
        for (const auto& w : c.written) {
            before.push_back(remove(w));
            before.push_back(remove(w + " "));
            // Each written form is tried before the amount with or without a following space, and
            // after the amount with an optional space before it.
            after.push_back(concat({optional(remove(" ")), remove(w)}));
            trailing.push_back(w);
            leading.push_back(w);
        }
        tokens.push_back(concat(
            {unite(before),
             amountThen(names(c, false), hasMinor ? std::optional<Fst>(names(c, true)) : std::nullopt)}));
        afterMajor.push_back(concat({unite(after), names(c, false)}));
        if (hasMinor) afterBoth.push_back(concat({unite(after), names(c, true)}));
    }
    // The after-amount token unites the names of every currency, so the amount is read once
    // whatever name follows it.
    tokens.push_back(amountThen(unite(afterMajor), unite(afterBoth)));
    // No reading takes the first group of a run that cannot be read whole, after the sign either.
    return unite({classToken("money", concat({optional(negativeOut()), unite(tokens)})),
                  unreadableRunBefore(oneOf(trailing), numbers), unreadableRunAfter(oneOf(leading), numbers)});
}

Fst wholeBeforeMinor(const Fst& words, bool zero) {
    // With zero set, integer_part must be "0" and is removed, and the major name is deleted too,
    // so "€0.99" says only the minor units.
    if (zero) {
        std::string quotable;
        // These are all bytes except 0, the double quote and the backslash.
        for (int b = 1; b < 256; ++b)
            if (b != '"' && b != '\\') quotable += static_cast<char>(b);
        return concat({field("integer_part", quoted(remove("0"))),
                       field("currency_maj", quoted(plus(bytesTo(quotable, ""))))});
    }
    // Otherwise a whole part of exactly "0" is excluded, and the major name is copied unchanged.
    const Fst nonZero = compose(difference(plus(asciiDigit()), accept("0")), words);
    return concat(
        {field("integer_part", quoted(nonZero)), field("currency_maj", quoted(plus(anyByteExcept("\"\\"))))});
}

// "¥1,000" and "1000円" 千円, "$12.50" 十二ドル五十セント, "€0.99" 九十九セント, "12.5ドル" 十二点五ドル:
// two decimals are minor units, other decimals a decimal amount of the major unit.
ClassGrammar money() {
    const Fst classify = moneyTokens({{{"¥", "￥", "円", "JPY"}, "円", "円", "", ""},
                                      {{"$", "US$", "USD", "ドル"}, "ドル", "ドル", "セント", "セント"},
                                      {{"€", "EUR", "ユーロ"}, "ユーロ", "ユーロ", "セント", "セント"},
                                      {{"£", "GBP", "ポンド"}, "ポンド", "ポンド", "ペンス", "ペンス"},
                                      {{"元", "CNY", "人民元"}, "元", "元", "", ""},
                                      {{"₩", "KRW", "ウォン"}, "ウォン", "ウォン", "", ""}},
                                     integerDigits(), numbers());
    const Fst unitText = plus(anyByteExcept("\"\\"));
    const Fst major =
        concat({field("integer_part", quoted(integerWords())),
                optional(concat({insert("点"), field("fractional_digits", quoted(digitWords()))})),
                field("currency_maj", quoted(unitText))});
    const Fst minor =
        concat({field("fractional_part", quoted(integerWords())), field("currency_min", quoted(unitText))});
    const Fst whole =
        unite({wholeBeforeMinor(integerWords(), false), wholeBeforeMinor(integerWords(), true)});
    const Fst verbalize = tokenOf(wrapped(
        "money", concat({optional(negativeField(numbers())), unite({major, concat({whole, minor})})})));
    return {"money", classify, verbalize};
}

}  // namespace textnorm::grammars::ja
