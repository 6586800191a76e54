#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {
namespace {

// Number words that start with a vowel sound, and those that do not.
const std::vector<std::string> kVowelWords = {"eight",   "eighteen",   "eighty",   "eighth",
                                              "eighteenth", "eightieth", "eleven", "eleventh"};
const std::vector<std::string> kConsonantWords = {
    "zero",       "one",         "two",       "three",      "four",       "five",      "six",
    "seven",      "nine",        "ten",       "twelve",     "thirteen",   "fourteen",  "fifteen",
    "sixteen",    "seventeen",   "nineteen",  "twenty",     "thirty",     "forty",     "fifty",
    "sixty",      "seventy",     "ninety",    "hundred",    "thousand",   "million",   "billion",
    "trillion",   "first",       "second",    "third",      "fourth",     "fifth",     "sixth",
    "seventh",    "ninth",       "tenth",     "twelfth",    "thirteenth", "fourteenth", "fifteenth",
    "sixteenth",  "seventeenth", "nineteenth", "twentieth", "thirtieth",  "fortieth",  "fiftieth",
    "sixtieth",   "seventieth",  "ninetieth", "hundredth",  "thousandth", "millionth"};

}  // namespace

// The article before a spoken number follows its sound: "a 8" was read "a eight" and becomes "an
// eight", "a 11th" "an eleventh", and "an 1" "a one". Only whole words count, so "a elevator" or "an
// oneness" stay as written; the article must start a word ("(a 8)" too) and the number word must end
// one.
Fst postprocess() {
    std::vector<Fst> articles;
    const auto rewrite = [&](const std::string& from, const std::string& to, const std::vector<std::string>& words) {
        for (const auto& w : words) articles.push_back(cross(from + " " + w, to + " " + w));
    };
    rewrite("a", "an", kVowelWords);
    rewrite("A", "An", kVowelWords);
    rewrite("an", "a", kConsonantWords);
    rewrite("An", "A", kConsonantWords);
    const Fst article = weighted(optimize(unite(articles)), -0.01f);
    // "a eight a eleven": the space between two rewrites ends the first and starts the second.
    const Fst chain = concat({article, star(concat({accept(" "), article}))});
    const Fst before = unite({byteSet({' ', '(', '[', '{', '"', '\''}), oneOf({"\u201C", "\u2018"})});
    const Fst after =
        unite({byteSet({' ', ',', '.', ';', ':', '!', '?', ')', ']', '}', '"', '\'', '-'}), oneOf({"\u201D", "\u2019"})});
    const Fst anyByte = anyByteExcept("");
    const Fst inner = concat({before, chain, after});
    const Fst body =
        concat({optional(concat({chain, after})), star(unite({anyByte, inner})), optional(concat({before, chain}))});
    return unite({body, chain});
}

}  // namespace textnorm::grammars::en
