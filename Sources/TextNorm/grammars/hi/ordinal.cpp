/*
 * Builds the Hindi ordinal class. Classify turns digits with a written ending into an integer
 * field and a gender field: each ending is removed and named masculine, feminine or oblique.
 * Verbalize reads the fields back per gender. It uses a listed word of its own for 1, 2, 3, 4 or
 * 6, and otherwise the cardinal reading followed by that gender's ending.
 */
#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

// "5वाँ" पाँचवाँ, "5वीं" पाँचवीं, "5वें" पाँचवें, "1ला" पहला, "2री" दूसरी: the ending gives the
// gender (or the oblique form), and one to four and six have words of their own.
ClassGrammar ordinal() {
    const Fst number = compose(integerDigits(), plainNumber(15, false));
    const Fst masculine =
        concat({unite({remove("वाँ"), remove("वां"), remove("ला"), remove("रा"), remove("था"), remove("ठा")}),
                insert("\" gender: \"masculine")});
    const Fst feminine =
        concat({unite({remove("वीं"), remove("ली"), remove("री"), remove("थी"), remove("ठी")}),
                insert("\" gender: \"feminine")});
    const Fst oblique = concat({unite({remove("वें"), remove("ले"), remove("रे"), remove("थे"), remove("ठे")}),
                                insert("\" gender: \"oblique")});
    // The inserted quotes nest: each ending branch closes the integer value and opens the gender
    // value, and the final insert closes it. For example, "5वें" gives integer: "5" gender:
    // "oblique".
    const Fst classify = classToken(
        "ordinal",
        concat({insert("integer: \""), number, unite({masculine, feminine, oblique}), insert("\" ")}));

    const auto form = [](const char* gender, const char* ending,
                         std::vector<std::pair<std::string, std::string>> own) {
        std::vector<Fst> named;
        std::vector<std::string> digits;
        for (const auto& [d, w] : own) digits.push_back(d);
        // These are digit strings other than the listed ones, so "1" can only read as "पहला" and
        // never as a cardinal plus an ending. "5" goes through integerWords and gets the ending,
        // as in पाँचवाँ.
        const Fst others = difference(plus(asciiDigit()), oneOf(digits));
        return concat(
            {field("integer",
                   quoted(unite({table(own), concat({compose(others, integerWords()), insert(ending)})}))),
             field("gender", quoted(remove(gender)))});
    };
    const Fst verbalize = tokenOf(wrapped(
        "ordinal", unite({form("masculine", "वाँ",
                               {{"1", "पहला"}, {"2", "दूसरा"}, {"3", "तीसरा"}, {"4", "चौथा"}, {"6", "छठा"}}),
                          form("feminine", "वीं",
                               {{"1", "पहली"}, {"2", "दूसरी"}, {"3", "तीसरी"}, {"4", "चौथी"}, {"6", "छठी"}}),
                          form("oblique", "वें",
                               {{"1", "पहले"}, {"2", "दूसरे"}, {"3", "तीसरे"}, {"4", "चौथे"}, {"6", "छठे"}})})));
    return {"ordinal", classify, verbalize};
}

}  // namespace textnorm::grammars::hi
