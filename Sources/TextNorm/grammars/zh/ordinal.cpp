#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

// "第3" 第三, "第2名" 第二名: the prefix is read with the number, and two stays 二.
ClassGrammar ordinal() {
    // "第" before a run too long to read takes no piece of it.
    const Fst classify = unite({classToken("ordinal", concat({remove("第"), fieldOut("integer", integerDigits())})),
                                unreadableRunAfter(accept("第"), numbers())});
    const Fst verbalize =
        tokenOf(wrapped("ordinal", concat({insert("第"), field("integer", quoted(integerWords()))})));
    return {"ordinal", classify, verbalize};
}

}  // namespace textnorm::grammars::zh
