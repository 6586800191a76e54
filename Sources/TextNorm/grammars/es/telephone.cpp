#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {
namespace {

Fst esDigits(int n) {
    std::vector<Fst> parts(static_cast<std::size_t>(n), asciiDigit());
    return concat(parts);
}

// Nine digits from 6 to 9 on in groups of three with spaces, as a mobile number is written.
Fst telephoneGroups() {
    return concat(
        {byteSet({'6', '7', '8', '9'}), esDigits(2), accept(" "), esDigits(3), accept(" "), esDigits(3)});
}

}  // namespace

// "612 345 678", "91 123 45 67", "+34 612 345 678": nine digits starting with 6 to 9, in groups of
// three or as 2-3-2-2; digit by digit, the groups apart.
ClassGrammar telephone() {
    const Fst first = byteSet({'6', '7', '8', '9'});
    const Fst sep = unite({accept(" "), cross("-", " "), cross(".", " ")});
    const Fst threes = concat({first, esDigits(2), sep, esDigits(3), sep, esDigits(3)});
    const Fst landline = concat({first, esDigits(1), sep, esDigits(3), sep, esDigits(2), sep, esDigits(2)});
    const Fst number = fieldOut("number_part", unite({threes, landline}));
    const Fst countryCode = concat(
        {remove("+"),
         fieldOut("country_code",
                  concat({byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), optional(asciiDigit())})),
         remove(" ")});
    const Fst classify = classToken("telephone", concat({optional(countryCode), number, preserveOrderOut()}));
    // Spaces group thousands too, but "612 345 678" is rather called than counted.
    const Fst spaced = classToken(
        "telephone",
        concat({optional(countryCode), fieldOut("number_part", telephoneGroups()), preserveOrderOut()}));
    return {"telephone", unite({classify, weighted(spaced, -0.01f)}),
            telephoneVerbalizer(digitWords(), "más")};
}

}  // namespace textnorm::grammars::es
