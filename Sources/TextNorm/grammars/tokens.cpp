#include "TextNorm/grammars/tokens.hpp"

#include <algorithm>

namespace textnorm::grammars {
namespace {

const char* const kSpaces = " \t\n\r\f\v";

// Punctuation around a number becomes tokens of its own, so "(23)," still reads the number.
Fst withPunctuation(const Fst& core, const std::vector<std::string>& gluedMarks) {
    const Fst lead = weighted(nameToken(escapedOneOf("([{\"'")), 0.01f);
    std::vector<Fst> trails{nameToken(escapedOneOf(")]}\"',.;:!?"))};
    for (const auto& mark : gluedMarks) trails.push_back(nameToken(cross(mark, kGluedMark + mark)));
    const Fst trail = weighted(unite(trails), 0.01f);
    const Fst spacedTrail = delayLeadingOutput(concat({insert(" "), trail}));
    return concat({star(concat({lead, insert(" ")})), delayLeadingOutput(core), star(spacedTrail)});
}

// A number as the language writes it, from its first digit to its last: digits with group and decimal
// separators between them. A run the cardinal grammar cannot read whole is copied as it stands, so no
// reading takes a piece of it (twelve digits out of thirteen, the "3" of "3.14", the "1" of "1 000").
Fst digitOf(const LanguageNumbers& numbers) {
    std::vector<Fst> spellings;
    for (const auto& digit : numbers.cardinal.digits) {
        for (const auto& spelling : digit) spellings.push_back(accept(spelling));
    }
    return unite(spellings);
}

Fst digitRun(const LanguageNumbers& numbers) {
    // Full-width digits belong to a run even where the cardinal does not read them ("1 ０００").
    std::vector<std::string> fullWidth;
    for (const auto& spellings : asciiDigitsAnd(U'\uFF10')) fullWidth.push_back(spellings.back());
    const Fst digit = unite({digitOf(numbers), oneOf(fullWidth)});
    const Fst decimal = oneOf(numbers.decimalSeparators);
    std::vector<std::string> joiners = numbers.groupSeparators;
    joiners.insert(joiners.end(), numbers.decimalSeparators.begin(), numbers.decimalSeparators.end());
    // Between digits a comma or a full stop always joins ("3,14" is one number, whatever it means); a
    // space joins only a group of three or more digits, and a doubled space does not end the run.
    const Fst joined = concat({oneOf(joiners), plus(digit)});
    const Fst spaced = concat({plus(oneOf(numbers.spaceSeparators)), digit, digit, plus(digit)});
    return concat({optional(decimal), plus(digit), star(unite({joined, spaced}))});
}

// The dash between the ends of a range ("1 000–2 000").
Fst rangeDash() {
    return oneOf({"-", "\u2013", "\u2014"});
}

Fst numberRun(const LanguageNumbers& numbers) {
    return nameToken(digitRun(numbers));
}

}  // namespace

Fst escapedByte(std::string_view excluded) {
    std::string banned(excluded);
    banned += "\"\\";
    std::vector<Fst> parts{anyByteExcept(banned)};
    if (excluded.find('"') == std::string_view::npos) parts.push_back(cross("\"", "\\\""));
    if (excluded.find('\\') == std::string_view::npos) parts.push_back(cross("\\", "\\\\"));
    return unite(parts);
}

Fst escapedOneOf(std::string_view chars) {
    std::vector<Fst> parts;
    for (const char c : chars) {
        if (c == '"' || c == '\\') {
            parts.push_back(cross(std::string(1, c), std::string("\\") + c));
        } else {
            parts.push_back(accept(std::string(1, c)));
        }
    }
    return unite(parts);
}

Fst oneOf(const std::vector<std::string>& texts) {
    std::vector<Fst> parts;
    for (const auto& t : texts) parts.push_back(accept(t));
    return unite(parts);
}

Fst table(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<Fst> parts;
    for (const auto& [written, spoken] : rows) parts.push_back(cross(written, spoken));
    return unite(parts);
}

Fst monthNumbers(const char* const (&names)[12]) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int m = 1; m <= 12; ++m) {
        rows.push_back({std::to_string(m), names[m - 1]});
        if (m < 10) rows.push_back({"0" + std::to_string(m), names[m - 1]});
    }
    return table(rows);
}

Fst asciiDigit() {
    return byteSet({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
}

Fst plainNumber(int maxDigits, bool zero) {
    const Fst digit = asciiDigit();
    std::vector<Fst> tail;
    for (int i = 1; i < maxDigits; ++i) tail.push_back(optional(digit));
    tail.insert(tail.begin(), byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    const Fst number = optimize(concat(tail));
    return zero ? unite({accept("0"), number}) : number;
}

Fst spelledDigits(const std::vector<std::string>& names) {
    std::vector<Fst> digits;
    for (std::size_t d = 0; d < names.size() && d < 10; ++d)
        digits.push_back(cross(std::string(1, static_cast<char>('0' + d)), names[d]));
    const Fst digit = unite(digits);
    return concat({digit, star(concat({insert(" "), digit}))});
}

Fst telephoneVerbalizer(const Fst& digitWords, std::string_view plus) {
    const Fst digitWord = compose(asciiDigit(), digitWords);
    const Fst groupWords = concat({digitWord, star(concat({insert(" "), digitWord}))});
    const Fst spoken = concat({groupWords, star(concat({cross(" ", ", "), groupWords}))});
    return tokenOf(wrapped(
        "telephone", concat({optional(concat({insert(std::string(plus) + " "),
                                              field("country_code", quoted(groupWords)), insert(", ")})),
                             field("number_part", quoted(spoken)), preserveOrderField()})));
}

Fst fractionToken(const Fst& wholeDigits) {
    return fractionToken(wholeDigits,
                         compose(plainNumber(6, false), difference(plus(asciiDigit()), accept("1"))));
}

Fst fractionToken(const Fst& wholeDigits, const Fst& denominator) {
    const Fst numerator = plainNumber(6, true);
    const Fst written =
        concat({fieldOut("numerator", numerator), remove("/"), fieldOut("denominator", denominator)});
    const Fst vulgar = table({{"½", "numerator: \"1\" denominator: \"2\" "},
                              {"⅓", "numerator: \"1\" denominator: \"3\" "},
                              {"⅔", "numerator: \"2\" denominator: \"3\" "},
                              {"¼", "numerator: \"1\" denominator: \"4\" "},
                              {"¾", "numerator: \"3\" denominator: \"4\" "},
                              {"⅕", "numerator: \"1\" denominator: \"5\" "},
                              {"⅛", "numerator: \"1\" denominator: \"8\" "}});
    const Fst whole = fieldOut("integer_part", wholeDigits);
    const Fst mixed =
        unite({concat({whole, remove(" "), unite({written, vulgar})}), concat({whole, vulgar})});
    return classToken("fraction",
                      concat({optional(negativeOut()), unite({written, vulgar, mixed}), preserveOrderOut()}));
}

Fst preserveOrderOut() {
    return insert("preserve_order: true ");
}

Fst preserveOrderField() {
    return field("preserve_order", remove("true"));
}

namespace {

// A run of digit groups with at least one space between groups; in text without spaces between words,
// also a run with more digits than a reading takes, whatever marks stand between its groups.
Fst spacedRun(const LanguageNumbers& numbers) {
    const Fst digit = digitOf(numbers);
    const Fst spaced = concat({plus(oneOf(numbers.spaceSeparators)), digit, digit, plus(digit)});
    std::vector<std::string> joiners = numbers.groupSeparators;
    joiners.insert(joiners.end(), numbers.decimalSeparators.begin(), numbers.decimalSeparators.end());
    const Fst joined = concat({oneOf(joiners), plus(digit)});
    const Fst withSpace =
        concat({plus(digit), star(unite({joined, spaced})), spaced, star(unite({joined, spaced}))});
    if (!numbers.unspaced) return withSpace;
    const Fst nextDigit = concat({optional(unite({oneOf(joiners), oneOf(numbers.spaceSeparators)})), digit});
    std::vector<Fst> tooLong{digit};
    for (int i = 0; i < numbers.cardinal.maxDigits; ++i) tooLong.push_back(nextDigit);
    tooLong.push_back(star(nextDigit));
    return unite({withSpace, concat(tooLong)});
}

}  // namespace

Fst unreadableRunBefore(const Fst& after, const LanguageNumbers& numbers, bool glued) {
    // The glue mark is left to the sentence's own names, which keep it apart from the marks a language
    // glues on.
    // The start of a range belongs to the run ("1 000–2 000 €").
    const Fst rangeStart = optional(concat({digitRun(numbers), rangeDash()}));
    const Fst run = concat({rangeStart, spacedRun(numbers), optional(accept(" ")), after});
    return weighted(
        nameToken(glued ? concat({star(escapedByte(std::string(kSpaces) + kGluedMark)), run}) : run), 0.01f);
}

Fst unreadableRunAfter(const Fst& before, const LanguageNumbers& numbers) {
    return weighted(nameToken(concat({before, optional(accept(" ")), spacedRun(numbers)})), 0.01f);
}

Fst writtenFraction() {
    const Fst digits = plus(asciiDigit());
    return unite({concat({digits, accept("/"), digits}), oneOf({"½", "⅓", "⅔", "¼", "¾", "⅕", "⅛"})});
}

Fst nameToken(const Fst& value) {
    return delayLeadingOutput(concat({insert("tokens { name: \""), value, insert("\" }")}));
}

Fst classToken(std::string_view kind, const Fst& fields) {
    return delayLeadingOutput(
        concat({insert("tokens { " + std::string(kind) + " { "), fields, insert("} }")}));
}

Fst fieldOut(std::string_view key, const Fst& value) {
    return concat({insert(std::string(key) + ": \""), value, insert("\" ")});
}

Fst negativeOut() {
    return cross("-", "negative: \"-\" ");
}

Fst cardinalToken(const Fst& digits) {
    const Fst negative = negativeOut();
    return delayLeadingOutput(concat({insert("tokens { cardinal { "), optional(negative),
                                      insert("integer: \""), digits, insert("\" } }")}));
}

// Words between runs of white space; each token is a class token or, at a higher cost, a plain name.
// A run of digit groups that is not one readable number stays one name, cheaper than any split of it
// into pieces; so do the words glued to its ends ("-12 345", "€1 000", "5 100x").
Fst spacedSentence(const Fst& classTokens, const LanguageNumbers& numbers,
                   const std::vector<std::string>& gluedMarks) {
    // Where the language glues marks on, a glue mark the input itself holds is written twice, so the
    // post-processing grammar can give it back instead of taking it for one of its own.
    const Fst wordByte = gluedMarks.empty()
                             ? escapedByte(kSpaces)
                             : unite({escapedByte(std::string(kSpaces) + kGluedMark),
                                      cross(kGluedMark, std::string(kGluedMark) + kGluedMark)});
    const Fst name = weighted(nameToken(plus(wordByte)), 1.0f);
    const Fst glued = star(wordByte);
    // A range of grouped numbers ("1 000–2 000") is one run too, as it is with full stops ("1.000–2.000").
    const Fst range = star(concat({rangeDash(), digitRun(numbers)}));
    const Fst run = nameToken(concat({glued, digitRun(numbers), range, glued}));
    const Fst classes = unite({classTokens, weighted(run, 0.4f)});
    const Fst token = unite({name, weighted(withPunctuation(classes, gluedMarks), 0.5f)});
    const Fst dropSpaces = star(bytesTo(kSpaces, ""));
    const Fst separator = concat({bytesTo(kSpaces, " "), dropSpaces});
    return finish(concat({dropSpaces, token, star(concat({separator, token})), dropSpaces}));
}

// Numbers are cut out of the running text, and everything else stays in as few name tokens as
// possible (each byte of a name costs). Names hold no digit, and two numbers never touch, so a number
// always ends where its run of digits ends; a run that is not one readable number is copied whole.
Fst unspacedSentence(const Fst& classTokens, const LanguageNumbers& numbers) {
    const Fst anyByte = anyByteExcept("");
    const Fst noDigit = difference(plus(anyByte), concat({star(anyByte), digitOf(numbers), star(anyByte)}));
    const Fst name = weighted(nameToken(compose(noDigit, plus(weighted(escapedByte(""), 1.0f)))), 1.0f);
    const Fst number = unite({weighted(classTokens, 0.5f), weighted(numberRun(numbers), 0.9f)});
    const Fst space = insert(" ");
    return finish(
        unite({name, concat({optional(concat({name, space})), number,
                             star(concat({space, name, space, number})), optional(concat({space, name}))})}));
}

Fst spaces() {
    return star(bytesTo(" \t\n", ""));
}

Fst quotedValue() {
    const Fst plain = anyByteExcept("\"\\");
    const Fst escaped = concat({remove("\\"), anyByteExcept("")});
    return concat({remove("\""), star(unite({plain, escaped})), remove("\"")});
}

Fst quoted(const Fst& value) {
    return concat({remove("\""), value, remove("\"")});
}

Fst field(std::string_view key, const Fst& value) {
    return concat({remove(key), spaces(), remove(":"), spaces(), value, spaces()});
}

Fst wrapped(std::string_view key, const Fst& inner) {
    return concat({remove(key), spaces(), remove("{"), spaces(), inner, remove("}"), spaces()});
}

Fst tokenOf(const Fst& inner) {
    return concat({spaces(), wrapped("tokens", inner)});
}

Fst nameVerbalizer() {
    return tokenOf(field("name", quotedValue()));
}

Fst negativeField(const LanguageNumbers& numbers) {
    return concat({field("negative", remove("\"-\"")), insert(numbers.minus + numbers.minusJoiner)});
}

std::vector<std::string> withStop(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        if (!row.first.empty() && row.first.back() == '.') out.push_back(row.first);
    }
    return out;
}

ClassGrammar whitelistClass(const std::vector<Abbreviation>& rows) {
    std::vector<std::pair<std::string, std::string>> pairs, closing;
    std::vector<std::string> leading;
    for (const auto& row : rows) {
        pairs.push_back({row.written, row.spoken});
        if (row.place == Abbreviation::closes) closing.push_back({row.written, row.spoken});
        if (row.place != Abbreviation::leads) continue;
        // A title written without its stop is also written with one ("Dr" and "Dr."), and that stop is the
        // abbreviation's, not a sentence's.
        const char last = row.written.empty() ? '.' : row.written.back();
        if ((last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z')) {
            pairs.push_back({row.written + ".", row.spoken});
            leading.push_back(row.written + ".");
        } else if (last == '.') {
            leading.push_back(row.written);
        }
    }
    const Fst classify = classToken("whitelist", fieldOut("value", table(pairs)));
    const Fst verbalize = tokenOf(wrapped("whitelist", field("value", quotedValue())));
    std::vector<std::string> inside;
    for (const auto& written : withStop(pairs)) {
        const auto closes = [&](const auto& row) { return row.first == written; };
        if (std::none_of(closing.begin(), closing.end(), closes)) inside.push_back(written);
    }
    return {"whitelist", classify, verbalize, -0.01f, inside, leading};
}

ClassGrammar numberListClass(const std::vector<std::string>& conjunctions,
                             const std::vector<std::string>& nouns) {
    // Only where a space could join them: one to three digits, then groups of three that could stand
    // alone (no leading zero).
    const Fst first = classToken("cardinal", fieldOut("integer", plainNumber(3, false)));
    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const Fst group =
        classToken("cardinal", fieldOut("integer", concat({nonZero, asciiDigit(), asciiDigit()})));
    const Fst gap = cross(" ", " ");
    const Fst more = plus(concat({gap, group}));
    const Fst conjunction = concat({gap, nameToken(oneOf(conjunctions)), gap});
    const Fst joined = concat({conjunction, first});
    std::vector<std::string> capitalised;
    for (const auto& noun : nouns) {
        std::string c = noun;
        if (!c.empty() && c[0] >= 'a' && c[0] <= 'z') c[0] = static_cast<char>(c[0] - 'a' + 'A');
        capitalised.push_back(c);
    }
    // Opening marks stay on the noun where the grammar leaves them glued ("¡números 100 200 300!").
    const Fst opening = optional(oneOf({"\u00A1", "\u00BF", "\u00AB", "\u201C", "\u201E"}));
    const Fst noun = nameToken(concat({opening, unite({oneOf(nouns), oneOf(capitalised)})}));
    // The last number ends the list only where no group of a longer number follows it ("2 500 y 3 000"):
    // before a word that starts with a letter, which is read as it stands; or, at a cost above a number's,
    // where the text ends or a mark follows.
    std::vector<unsigned char> letters{0xC3, 0xC5};  // the lead bytes of "é", "Ä", "œ"
    for (unsigned char c = 'a'; c <= 'z'; ++c) letters.push_back(c);
    for (unsigned char c = 'A'; c <= 'Z'; ++c) letters.push_back(c);
    const Fst word = concat({byteSet(letters), star(escapedByte(kSpaces))});
    const Fst end = unite({concat({gap, nameToken(word)}), insert("", 0.75f)});
    // Without a noun the numbers look alike, three digits each ("101 102 y 103"): "1 234 y 5" and "120 500
    // y 3" are a number and one more.
    const Fst classify = concat({unite({concat({group, more, conjunction, group}),
                                        concat({noun, gap, first, more, optional(joined)})}),
                                 end});
    // The tokens are cardinals and names, which their own verbalizers read.
    Fst verbalize;
    verbalize.SetStart(verbalize.AddState());
    return {"list", classify, verbalize, 0.05f};
}

ClassGrammar cardinalClass(const LanguageNumbers& numbers) {
    const Fst verbalize = tokenOf(wrapped(
        "cardinal",
        concat({optional(negativeField(numbers)), field("integer", quoted(cardinalWords(numbers)))})));
    return {"cardinal", cardinalToken(cardinalDigits(numbers)), verbalize};
}

}  // namespace textnorm::grammars
