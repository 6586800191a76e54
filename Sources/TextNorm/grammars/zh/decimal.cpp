#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

// "3.14" 三点一四, "-0.5" 负零点五, "1,234.05" 一千二百三十四点零五: the digits after the point one by one.
ClassGrammar decimal() {
    return ja::decimalOf(numbers(), integerDigits(), integerWords());
}

}  // namespace textnorm::grammars::zh
