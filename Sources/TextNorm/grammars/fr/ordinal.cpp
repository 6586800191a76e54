/*
 * Classifies French ordinals written as digits with a suffix and reads them back in words. A lone
 * 1 carries its gender into the token, taken from "er" or from "re"/"ère", and is read premier or
 * première. Any other number is brought to plain digits and read by ordinalWords, with the suffix
 * dropped.
 */
#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

// "1er" premier, "1re" and "1ère" première, "2e", "2ème" and "2ᵉ" deuxième, "21e" vingt et unième,
// "1 000e" millième: any cardinal, grouped or not.
ClassGrammar ordinal() {
    // A written cardinal becomes plain digits, "1 000" giving "1000"; 1 is left to the gendered
    // form below.
    const Fst others = compose(compose(integerDigits(), plainNumber(15, false)),
                               difference(plus(asciiDigit()), accept("1")));
    const Fst first =
        concat({accept("1"),
                unite({concat({remove("er"), insert("\" gender: \"masculine")}),
                       concat({unite({remove("re"), remove("ère")}), insert("\" gender: \"feminine")})})});
    const Fst later = concat({others, unite({remove("e"), remove("ème"), remove("ᵉ"), remove("eme")})});
    const Fst classify =
        classToken("ordinal", concat({insert("integer: \""), unite({first, later}), insert("\" ")}));
    const Fst verbalize =
        tokenOf(wrapped("ordinal", unite({concat({field("integer", quoted(cross("1", "premier"))),
                                                  field("gender", quoted(remove("masculine")))}),
                                          concat({field("integer", quoted(cross("1", "première"))),
                                                  field("gender", quoted(remove("feminine")))}),
                                          field("integer", quoted(ordinalWords()))})));
    return {"ordinal", classify, verbalize};
}

}  // namespace textnorm::grammars::fr
