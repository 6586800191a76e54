#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {

Fst digitWords() {
    return spelledDigits({"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"});
}

// Built once: every class that reads numbers takes them, and a reading of fifteen digits is not cheap.
Fst integerWords() {
    static const Fst words = cardinalWords(numbers());
    return words;
}

Fst ordinalWordsOf() {
    return optimize(digitMachine(ordinalWords()));
}

Fst integerDigits() {
    static const Fst digits = cardinalDigits(numbers());
    return digits;
}

Fst integerOtherThanOne() {
    return compose(integerDigits(), difference(plus(asciiDigit()), accept("1")));
}

Fst pairWords() {
    const Fst ohDigit = concat({cross("0", "oh "), compose(plainNumber(1, false), integerWords())});
    const Fst twoDigits = concat({byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), asciiDigit()});
    return unite({ohDigit, compose(twoDigits, integerWords())});
}

}  // namespace textnorm::grammars::en
