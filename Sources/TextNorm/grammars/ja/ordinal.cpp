#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

// "第3" 第三, "第12回" 第十二回: the prefix is read with the number. Counters after a number ("3番目",
// "3位") need nothing of their own: the cardinal is read before them.
ClassGrammar ordinal() {
    // "第" before a run too long to read takes no piece of it.
    const Fst classify = unite({classToken("ordinal", concat({remove("第"), fieldOut("integer", integerDigits())})),
                                unreadableRunAfter(accept("第"), numbers())});
    const Fst verbalize =
        tokenOf(wrapped("ordinal", concat({insert("第"), field("integer", quoted(integerWords()))})));
    return {"ordinal", classify, verbalize};
}

}  // namespace textnorm::grammars::ja
