#pragma once

// A class of one language: the token its classify piece emits, the verbalizer that reads the token
// back, and a priority (a weight added to every classify path; lower wins ties between classes).
// A language is its number readings and the list of its classes.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TextNorm/grammars/builder.hpp"
#include "TextNorm/grammars/numbers.hpp"

namespace textnorm::grammars {

struct ClassGrammar {
    std::string name;
    Fst classify;
    Fst verbalize;
    float priority = 0.0f;
    // Written forms the class reads together with their full stop inside a phrase ("Dr.", "Jan.", "Std."):
    // the stop is gone from the reading, and a capital after it may go on with the phrase, so only a word
    // that opens sentences ends one there. Forms that close a phrase ("p.m.", "approx.") are not listed:
    // after them, as after any word, a capital starts a sentence unless it is a continuing word.
    std::vector<std::string> abbreviations = {};
    // Those of `abbreviations` that come before what they name ("Dr.", "z. B."): a word after them that
    // also goes on with what comes before ("Sie", "Le") is what they name.
    std::vector<std::string> leading = {};
};

struct Language {
    std::string code;
    LanguageNumbers numbers;
    // Words separated by spaces; Japanese and Chinese are not.
    bool spaced = true;
    std::vector<ClassGrammar> classes;
    std::optional<Fst> postprocess;
    // Closing marks of the language's own script ("।") that may be glued to the end of a word: each
    // becomes a name token of its own, written after `kGluedMark`, so a number before it is still read
    // and the post-processing grammar can tell a glued mark from one the input wrote after a space.
    std::vector<std::string> gluedMarks = {};
    // Capitalised words that go on with the abbreviation before them ("5 p.m. Eastern"), so that its
    // full stop ends no sentence there.
    std::vector<std::string> continuingWords = {};
    // Words that open sentences (pronouns, articles, conjunctions, adverbs...) and no name is written like:
    // after the stop of an abbreviation inside a phrase only these start a new sentence ("5 Std. Dann" but
    // "5 Std. Verspätung", "Jr. Then" but "Jr. Day"), since a capital tells nothing where nouns or names
    // follow.
    std::vector<std::string> openingWords = {};
    // Opening words that also go on with what comes before them: articles that begin names ("Av. Los
    // Leones", "M. Le Maire"), the German polite "Sie" ("z. B. Sie"). They open a sentence only before a
    // word without a capital ("a. m. La reunión", "2 Std. Sie kommt").
    std::vector<std::string> openingBeforeLowerCase = {};
};

// The unit separator, a control character that text does not carry.
inline constexpr const char* kGluedMark = "\x1F";

// The class every language has: cardinals in the language's digits and groupings.
ClassGrammar cardinalClass(const LanguageNumbers& numbers);

// How a language spells out addresses: the word for each sign and digit (with the spaces around it),
// and the protocols.
struct ElectronicWords {
    std::vector<std::pair<std::string, std::string>> signs;
    std::vector<std::string> digits;
    std::string at;  // between user and domain, spaces included
    std::string http, https, www;
};

// An abbreviation said in full, and where it stands in what it belongs to: before what it names ("Dr.",
// "z. B."), inside or at the end of a name or phrase ("Jr.", "Inc."), or closing a phrase ("approx.",
// "env."), after which a capital starts a sentence as after any word. A leading form that ends in a letter
// ("Dr") is read with a full stop too.
struct Abbreviation {
    enum Place { inside, leads, closes };
    std::string written;
    std::string spoken;
    Place place = inside;
};

// Written forms said in full, winning over any class that reads them too ("24/7" is no fraction).
ClassGrammar whitelistClass(const std::vector<Abbreviation>& rows);

// The written forms among `rows` that end with a full stop, for ClassGrammar::abbreviations.
std::vector<std::string> withStop(const std::vector<std::pair<std::string, std::string>>& rows);

// E-mail addresses and URLs, the same written forms in every language that spaces its words.
ClassGrammar electronicClass(const ElectronicWords& words);

}  // namespace textnorm::grammars
