#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

// "ABC-123" ABC-百二十三, "A-5" A-五, "B-2.5" B-二点五: after a Latin letter a hyphen joins a code and is
// no minus sign. The letters and the hyphen stay as written; the number after them is read whole
// ("A-1,234"), in the spellings of `integerDigits`.
ClassGrammar codeOf(const Fst& integerDigits) {
    std::vector<unsigned char> letters;
    for (unsigned char c = 'a'; c <= 'z'; ++c) letters.push_back(c);
    for (unsigned char c = 'A'; c <= 'Z'; ++c) letters.push_back(c);
    const Fst decimal = classToken("decimal", concat({fieldOut("integer_part", integerDigits), remove("."),
                                                      fieldOut("fractional_part", plus(anyDigit()))}));
    const Fst classify = concat({nameToken(concat({plus(byteSet(letters)), accept("-")})), insert(" "),
                                 unite({cardinalToken(integerDigits), decimal})});
    return {"code", classify, nameVerbalizer()};
}

}  // namespace textnorm::grammars::ja
