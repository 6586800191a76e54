#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {
namespace {

Fst hiDigits(int n) {
    std::vector<Fst> parts(static_cast<std::size_t>(n), asciiDigit());
    return concat(parts);
}

}  // namespace

// "98765 43210", "98765-43210", "+91 98765 43210": a ten-digit mobile number starting with 6 to 9, in
// two groups of five; digit by digit, the groups apart.
ClassGrammar telephone() {
    const Fst first = byteSet({'6', '7', '8', '9'});
    const Fst sep = unite({accept(" "), cross("-", " ")});
    const Fst number = fieldOut("number_part", concat({first, hiDigits(4), sep, hiDigits(5)}));
    const Fst countryCode =
        concat({remove("+"), fieldOut("country_code", accept("91")), unite({remove(" "), remove("-")})});
    const Fst classify = classToken("telephone", concat({optional(countryCode), number, preserveOrderOut()}));
    return {"telephone", classify, telephoneVerbalizer(digitWords(), "प्लस")};
}

}  // namespace textnorm::grammars::hi
