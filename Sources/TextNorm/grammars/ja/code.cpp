#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

// "ABC-123" ABC-百二十三, "A-5" A-五: after a Latin letter a hyphen joins a code and is no minus sign.
// The letters and the hyphen stay as written; the number after them is read without its sign.
ClassGrammar codeOf(const Fst& numberTokens) {
    std::vector<unsigned char> letters;
    for (unsigned char c = 'a'; c <= 'z'; ++c) letters.push_back(c);
    for (unsigned char c = 'A'; c <= 'Z'; ++c) letters.push_back(c);
    const Fst anyByte = anyByteExcept("");
    const Fst unsignedTokens =
        difference(star(anyByte), concat({star(anyByte), accept("negative"), star(anyByte)}));
    const Fst classify = concat({nameToken(concat({plus(byteSet(letters)), accept("-")})), insert(" "),
                                 compose(numberTokens, unsignedTokens)});
    return {"code", classify, nameVerbalizer()};
}

}  // namespace textnorm::grammars::ja
