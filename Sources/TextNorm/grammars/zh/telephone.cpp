/*
 * Classifies mobile, fixed-line and +86 numbers as a telephone token and verbalizes them digit by
 * digit. On the classify side, every separator becomes a single space inside number_part. The
 * verbalizer drops those spaces, so the spoken groups run together.
 */
#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

// Mobile numbers "13812345678", "138-1234-5678", "138 1234 5678"; fixed lines "010-12345678",
// "(0755) 1234567"; "+86 138 1234 5678". Digit by digit, one said 幺 as on the phone, the groups run on.
ClassGrammar telephone() {
    using ja::digitsBetween;
    const Fst sep = unite({cross("-", " "), accept(" ")});
    // A mobile number starts with 1 and then 3 to 9, 11 digits in all: these three, then eight
    // more, or four and four.
    const Fst mobileHead = concat({accept("1"), byteSet({'3', '4', '5', '6', '7', '8', '9'}), asciiDigit()});
    const Fst mobile = unite({concat({mobileHead, digitsBetween(8, 8)}),
                              concat({mobileHead, sep, digitsBetween(4, 4), sep, digitsBetween(4, 4)})});
    const Fst area = concat({byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), digitsBetween(1, 2)});
    const Fst local = digitsBetween(7, 8);
    // The area code is 0 plus a non-zero digit and one or two more; in the bracketed form, the
    // closing bracket becomes the group space.
    const Fst fixed =
        unite({concat({accept("0"), area, sep, local}),
               concat({remove("("), accept("0"), area, cross(")", " "), optional(remove(" ")), local})});
    // The country code must be 86, and the area code loses its leading 0 here, as in "+86
    // 10-12345678".
    const Fst international =
        concat({remove("+"), fieldOut("country_code", accept("86")), unite({remove(" "), remove("-")}),
                fieldOut("number_part", unite({mobile, concat({area, sep, local})}))});
    const Fst classify = classToken(
        "telephone", concat({unite({fieldOut("number_part", unite({mobile, fixed})), international}),
                             preserveOrderOut()}));

    const Fst digit = unite(
        {cross("1", "幺"), compose(byteSet({'0', '2', '3', '4', '5', '6', '7', '8', '9'}), digitWords())});
    const Fst groups = concat({plus(digit), star(concat({remove(" "), plus(digit)}))});
    const Fst verbalize = tokenOf(wrapped(
        "telephone", concat({optional(concat({insert("加"), field("country_code", quoted(plus(digit)))})),
                             field("number_part", quoted(groups)), preserveOrderField()})));
    // An eleven-digit mobile number is a telephone number before it is a cardinal.
    return {"telephone", classify, verbalize, -0.02f};
}

}  // namespace textnorm::grammars::zh
