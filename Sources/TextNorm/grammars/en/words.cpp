#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

Fst digitWords() {
    static const char* const names[] = {"zero", "one", "two",   "three", "four",
                                        "five", "six", "seven", "eight", "nine"};
    std::vector<Fst> digits;
    for (int d = 0; d < 10; ++d)
        digits.push_back(cross(std::string(1, static_cast<char>('0' + d)), names[d]));
    const Fst digit = unite(digits);
    return concat({digit, star(concat({insert(" "), digit}))});
}

Fst integerWords() {
    return cardinalWords(numbers());
}

Fst ordinalWordsOf() {
    return optimize(digitMachine(ordinalWords()));
}

Fst integerDigits() {
    return cardinalDigits(numbers());
}

Fst integerOtherThanOne() {
    return compose(integerDigits(), difference(plus(asciiDigit()), accept("1")));
}

Fst plainNumber(int maxDigits, bool zero) {
    const Fst digit = asciiDigit();
    std::vector<Fst> tail;
    for (int i = 1; i < maxDigits; ++i) tail.push_back(optional(digit));
    tail.insert(tail.begin(), byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    const Fst number = optimize(concat(tail));
    return zero ? unite({accept("0"), number}) : number;
}

Fst pairWords() {
    const Fst ohDigit = concat({cross("0", "oh "), compose(plainNumber(1, false), integerWords())});
    const Fst twoDigits = concat({byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), asciiDigit()});
    return unite({ohDigit, compose(twoDigits, integerWords())});
}

}  // namespace textnorm::grammars::en
