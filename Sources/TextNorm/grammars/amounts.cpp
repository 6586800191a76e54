/*
 * Builds the classify transducers for money and measures out of the builder.hpp combinators.
 * moneyClassify lists each shape of amount with the count of major and minor units it carries. For
 * every currency it joins each shape to the currency's symbols, placed before or after the amount,
 * and to the singular or plural words those counts pick, with an extra path for a scale word after
 * amounts that have no minor part. measureClassify does the same with units, choosing `one` or
 * `many` from the amount. Both also accept, through unreadableRunBefore, a run that ends in one of
 * the written forms.
 */
#include "TextNorm/grammars/amounts.hpp"

#include "TextNorm/grammars/tokens.hpp"

#include <optional>

namespace textnorm::grammars {
namespace {

// How many of a unit an amount names: `one` or `many` pick the singular or plural words, and
// `none` means the amount has no such part and writes no word for it.
enum class Count { none, one, many };

// One shape of amount: `fields` reads the written amount into token fields, and the two counts
// choose the currency words that follow it.
struct Amount {
    Fst fields;
    Count major, minor;
};

// Works for any forms type with a `written` list. It keeps, in input order and with duplicates,
// each form whose last byte is '.', and skips empty forms so that back() is never called on them.
template <typename Forms>
std::vector<std::string> stopped(const std::vector<Forms>& all) {
    std::vector<std::string> out;
    for (const auto& forms : all) {
        for (const auto& w : forms.written) {
            if (!w.empty() && w.back() == '.') out.push_back(w);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> writtenWithStop(const std::vector<CurrencyForms>& currencies) {
    return stopped(currencies);
}
std::vector<std::string> writtenWithStop(const std::vector<UnitForms>& units) {
    return stopped(units);
}
std::vector<std::string> writtenWithStop(const std::vector<ScaleForms>& scales) {
    return stopped(scales);
}

Fst moneyClassify(const std::vector<CurrencyForms>& currencies, const Fst& integerDigits,
                  const LanguageNumbers& numbers, const std::string& decimalMark,
                  const std::vector<ScaleForms>& scales) {
    const Fst digit = asciiDigit();
    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const Fst one = fieldOut("integer_part", accept("1"));
    // The count is chosen on the output of integerDigits, not on the written form: a written
    // number that reads to "2" or "10" takes the plural, and only exactly "1" is singular.
    const Fst many = fieldOut("integer_part", compose(integerDigits, difference(plus(digit), accept("1"))));
    // "0,50 €" is fifty cents, not zero euros and fifty cents.
    const Fst manyNotZero = fieldOut(
        "integer_part", compose(integerDigits, difference(plus(digit), unite({accept("0"), accept("1")}))));
    // Only the two digits "01" give one minor unit, written as "1": ",01" gives fractional_part
    // "1".
    const Fst minorOne = concat({remove(decimalMark), fieldOut("fractional_part", cross("01", "1"))});
    // Any two digits except "01", with a leading zero dropped: "05" gives "5" and "50" stays "50".
    // "00" passes neither branch, because a nonzero digit must follow the dropped zero or come
    // first, so ",00" is left to noMinor.
    const Fst minorMany =
        concat({remove(decimalMark),
                fieldOut("fractional_part",
                         compose(difference(concat({digit, digit}), accept("01")),
                                 unite({concat({remove("0"), nonZero}), concat({nonZero, digit})})))});
    // A whole amount may end in nothing or in a dropped ",00", ",-" or ",–", so "5,00 €" and "5,-
    // €" read like "5 €".
    const Fst noMinor =
        optional(unite({remove(decimalMark + "00"), remove(decimalMark + "-"), remove(decimalMark + "–")}));
    // One digit, or three or more, after the mark: "1,5" gives integer_part "1" and
    // fractional_digits "5". Exactly two digits are left to the minor-unit rows.
    const Fst decimals =
        concat({fieldOut("integer_part", integerDigits), remove(decimalMark),
                fieldOut("fractional_digits", unite({digit, concat({digit, digit, plus(digit)})}))});
    // The two rows that remove "0" drop a zero major part, so "0,50 €" carries only currency_min.
    // The decimals row counts as many, so "1,5" takes the plural.
    const std::vector<Amount> amounts = {
        {concat({one, noMinor}), Count::one, Count::none},
        {concat({many, noMinor}), Count::many, Count::none},
        {concat({one, minorOne}), Count::one, Count::one},
        {concat({one, minorMany}), Count::one, Count::many},
        {concat({manyNotZero, minorOne}), Count::many, Count::one},
        {concat({manyNotZero, minorMany}), Count::many, Count::many},
        {concat({remove("0"), minorOne}), Count::none, Count::one},
        {concat({remove("0"), minorMany}), Count::none, Count::many},
        {decimals, Count::many, Count::none},
    };
    // "€ 5 Mio.", "5 Mio. €", "1,5 millones €": a scale word after a whole amount or one with decimals,
    // the currency after it.
    std::vector<Fst> ofOne, ofMany;
    // Every written form of a scale is offered with both its singular and its plural word, and the
    // amount then picks one list.
    for (const auto& scale : scales) {
        for (const auto& w : scale.written) {
            ofOne.push_back(cross(w, scale.one));
            ofMany.push_back(cross(w, scale.many));
        }
    }
    // Only amounts without a minor part take a scale word. Exactly "1" takes the singular, and
    // every other amount, decimals included, takes the plural: "1,5 Mio." gives the `many` form.
    const auto scaleOf = [&](const Amount& a) -> std::optional<Fst> {
        if (scales.empty() || a.minor != Count::none) return std::nullopt;
        return concat({remove(" "), fieldOut("quantity", unite(a.major == Count::one ? ofOne : ofMany))});
    };
    // The amount is read once before the currency after it is known, so digits followed by a symbol or
    // code are one path whatever the currency; a symbol before the amount picks its path at once. So is
    // a scale word between them.
    std::vector<Fst> tokens;
    // All written forms of every currency, for the unreadable-run path at the end.
    std::vector<std::string> trailing;
    // For each amount shape, the currency endings of every currency, so that the shape's fields
    // appear once in front of all of them.
    std::vector<std::vector<Fst>> afterAmount(amounts.size());
    for (const auto& c : currencies) {
        trailing.insert(trailing.end(), c.written.begin(), c.written.end());
        std::vector<Fst> before, after;
        for (const auto& w : c.written) {
            // A leading symbol is either glued to the amount or followed by exactly one space,
            // while a trailing one may have one optional space before it.
            before.push_back(remove(w));
            before.push_back(remove(w + " "));
            after.push_back(concat({optional(remove(" ")), remove(w)}));
        }
        // After a scale word the major unit is always the plural (`c.many`), and the token is
        // marked to keep its field order.
        const Fst scaledNamed = concat({fieldOut("currency_maj", insert(c.many)), preserveOrderOut()});
        for (std::size_t i = 0; i < amounts.size(); ++i) {
            const Amount& a = amounts[i];
            // An empty `minorOne` means the currency has no minor unit, so shapes with a minor
            // part are skipped for it.
            if (a.minor != Count::none && c.minorOne.empty()) continue;
            std::vector<Fst> words;
            if (a.major != Count::none)
                words.push_back(fieldOut("currency_maj", insert(a.major == Count::one ? c.one : c.many)));
            if (a.minor != Count::none)
                words.push_back(
                    fieldOut("currency_min", insert(a.minor == Count::one ? c.minorOne : c.minorMany)));
            const Fst named = concat(words);
            const std::optional<Fst> scale = scaleOf(a);
            tokens.push_back(concat(
                {unite(before), a.fields, scale ? unite({named, concat({*scale, scaledNamed})}) : named}));
            afterAmount[i].push_back(concat({unite(after), named}));
            if (scale) afterAmount[i].push_back(concat({*scale, unite(after), scaledNamed}));
        }
    }
    // Every number of the text enters these, so their shared starts are read once.
    std::vector<Fst> amountFirst;
    // Joins each shape's fields to the union of its endings, then optimize merges the common
    // prefixes across the shapes.
    for (std::size_t i = 0; i < amounts.size(); ++i)
        amountFirst.push_back(concat({amounts[i].fields, unite(afterAmount[i])}));
    tokens.push_back(optimize(unite(amountFirst)));
    return unite({classToken("money", concat({optional(negativeOut()), unite(tokens)})),
                  unreadableRunBefore(oneOf(trailing), numbers)});
}

Fst measureClassify(const std::vector<UnitForms>& units, const Fst& integerDigits,
                    const LanguageNumbers& numbers, bool singularBelowTwo, const std::string& decimalMark) {
    const Fst digit = asciiDigit();
    // Any digit string that integerDigits outputs except exactly "1".
    const Fst notOne = compose(integerDigits, difference(plus(digit), accept("1")));
    // A decimal takes any nonzero count of digits after the mark, unlike money's two-digit split.
    const auto decimal = [&](const Fst& whole) {
        return concat(
            {fieldOut("integer_part", whole), remove(decimalMark), fieldOut("fractional_part", plus(digit))});
    };
    std::vector<Fst> singular, plural;
    std::vector<std::string> written;
    for (const auto& u : units) {
        for (const auto& w : u.written) {
            singular.push_back(cross(w, u.one));
            plural.push_back(cross(w, u.many));
            written.push_back(w);
        }
    }
    const Fst small = unite({accept("0"), accept("1")});
    // With singularBelowTwo, "1" and decimals whose whole part reads to "0" or "1" ("0,5", "1,5")
    // take the singular. Without it, only exactly "1" does.
    const Fst oneAmount = singularBelowTwo ? unite({fieldOut("integer_part", accept("1")), decimal(small)})
                                           : fieldOut("integer_part", accept("1"));
    // Decimals with a whole part of "0" or "1" go to the plural only when singularBelowTwo is off,
    // so each amount takes exactly one of the two forms.
    const Fst manyAmount = singularBelowTwo
                               ? unite({fieldOut("integer_part", notOne),
                                        decimal(compose(integerDigits, difference(plus(digit), small)))})
                               : unite({fieldOut("integer_part", notOne), decimal(integerDigits)});
    const Fst gap = optional(remove(" "));
    const Fst oneUnit = concat({oneAmount, gap, fieldOut("units", unite(singular))});
    const Fst manyUnits = concat({manyAmount, gap, fieldOut("units", unite(plural))});
    // Every number of the text enters both, so their shared starts are read once.
    const Fst reading = classToken(
        "measure",
        concat({optional(negativeOut()), optimize(unite({oneUnit, manyUnits})), preserveOrderOut()}));
    return unite({reading, unreadableRunBefore(oneOf(written), numbers)});
}

}  // namespace textnorm::grammars
