/*
 * Recognises French ten-digit numbers and +33 numbers, turning dots and hyphens into spaces, and
 * reads them back pair by pair. The national form keeps its leading 0 in number_part. The
 * international form puts 33 in country_code and keeps the nine remaining digits, whose first
 * group is a single digit.
 */
#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

// "01 23 45 67 89", "06.12.34.56.78", "+33 1 23 45 67 89": French reads a number in pairs, each pair as
// a number ("zéro un, vingt-trois, quarante-cinq"), a leading zero as "zéro".
ClassGrammar telephone() {
    const Fst digit = asciiDigit();
    const Fst pair = concat({digit, digit});
    // Each separator is matched on its own, so "01.23-45 67 89" is accepted too, with all
    // separators becoming spaces.
    const Fst sep = unite({accept(" "), cross(".", " "), cross("-", " ")});
    const Fst national = concat({accept("0"), byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), sep,
                                 pair, sep, pair, sep, pair, sep, pair});
    const Fst international =
        concat({remove("+"), fieldOut("country_code", accept("33")), remove(" "),
                fieldOut("number_part", concat({byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), sep,
                                                pair, sep, pair, sep, pair, sep, pair}))});
    const Fst classify = classToken(
        "telephone", concat({unite({fieldOut("number_part", national), international}), preserveOrderOut()}));

    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const Fst single = compose(digit, integerWords());
    const Fst pairWords =
        unite({concat({cross("0", "zéro "), single}), compose(concat({nonZero, digit}), integerWords())});
    const Fst group = unite({pairWords, single});
    const Fst spoken = concat({group, star(concat({cross(" ", ", "), group}))});
    const Fst verbalize = tokenOf(
        wrapped("telephone",
                concat({optional(concat({insert("plus "),
                                         field("country_code", quoted(compose(accept("33"), integerWords()))),
                                         insert(", ")})),
                        field("number_part", quoted(spoken)), preserveOrderField()})));
    return {"telephone", classify, verbalize};
}

}  // namespace textnorm::grammars::fr
