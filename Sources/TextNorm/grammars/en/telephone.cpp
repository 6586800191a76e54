/*
 * Recognises North American numbers, local seven-digit numbers and numbers after a "+" country
 * code, and marks their digit groups in a telephone token that the shared verbalizer reads digit
 * by digit.
 */
#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {
namespace {

Fst digits(int n) {
    std::vector<Fst> parts(static_cast<std::size_t>(n), asciiDigit());
    return concat(parts);
}

}  // namespace

// "555-123-4567", "(555) 123-4567", "+1 555 123 4567", "+44 20 7946 0958", and the local "555-1234":
// digit by digit, the groups apart.
ClassGrammar telephone() {
    // Hyphens and dots between groups become spaces and a space stays, so the groups always end up
    // separated by spaces.
    const Fst sep = unite({cross("-", " "), cross(".", " "), accept(" ")});
    const Fst bracketed = concat({remove("("), digits(3), remove(")"), unite({accept(" "), insert(" ")})});
    const Fst northAmerican =
        concat({unite({concat({digits(3), sep}), bracketed}), digits(3), sep, digits(4)});
    // After "+" come one to three digits with no leading zero, then a space or hyphen that is
    // dropped, so "+44 " gives country_code 44.
    const Fst countryCode =
        concat({remove("+"),
                fieldOut("country_code", concat({byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}),
                                                 optional(asciiDigit()), optional(asciiDigit())})),
                unite({remove(" "), remove("-")})});
    // A local number's exchange starts with 2 to 9; two round hundreds ("200-1000") are a range.
    const Fst nonZeroOrOne = byteSet({'2', '3', '4', '5', '6', '7', '8', '9'});
    const Fst roundHundred = concat({asciiDigit(), accept("00")});
    const Fst exchange = concat({nonZeroOrOne, digits(2)});
    const Fst line = digits(4);
    // An exchange such as 200 may still take a line like "1234", but not one ending in "00", so
    // "200-1000" is rejected.
    const Fst local = unite({concat({difference(exchange, roundHundred), cross("-", " "), line}),
                             concat({compose(exchange, roundHundred), cross("-", " "),
                                     difference(line, concat({digits(2), accept("00")}))})});
    const Fst group = unite({digits(2), digits(3), digits(4)});
    // Two to four groups of two to four digits each. This form is reached only after a country
    // code.
    const Fst international =
        concat({group, sep, group, optional(concat({sep, group})), optional(concat({sep, group}))});
    const Fst classify = classToken(
        "telephone",
        concat(
            {unite({fieldOut("number_part", unite({northAmerican, local})),
                    concat({countryCode, fieldOut("number_part", unite({northAmerican, international}))})}),
             preserveOrderOut()}));

    // Digits one by one, a comma between groups.
    const Fst verbalize = telephoneVerbalizer(digitWords(), "plus");
    return {"telephone", classify, verbalize};
}

}  // namespace textnorm::grammars::en
