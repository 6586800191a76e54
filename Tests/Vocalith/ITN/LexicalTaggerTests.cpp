#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/ITN/EnglishLexicon.hpp"
#include "Vocalith/ITN/LexicalTagger.hpp"

namespace {

using vocalith::EnglishLexicon;
using vocalith::LexicalClass;
using vocalith::RuleBasedLexicalTagger;

struct Case {
    std::string text;
    std::string word;  // its first occurrence is asked
    std::optional<LexicalClass> expected;
};

void expectClasses(const std::vector<Case>& cases) {
    const RuleBasedLexicalTagger tagger;
    for (const auto& c : cases) {
        const std::size_t at = c.text.find(c.word);
        ASSERT_NE(at, std::string::npos) << c.text;
        EXPECT_EQ(tagger.lexicalClassAt(c.text, at), c.expected) << c.text << " / " << c.word;
    }
}

// The names of signs are nouns or verbs unless they join the parts of a number, an address or a path.
TEST(LexicalTagger, SignNamesAreSignsOnlyInsideWhatIsDictated) {
    expectClasses({
        {"the trial period ends soon", "period", LexicalClass::noun},
        {"the long dash was missing", "dash", LexicalClass::noun},
        {"I went home period", "period", LexicalClass::noun},
        {"we had to dash home", "dash", LexicalClass::verb},
        {"the dot com era", "dot", LexicalClass::noun},
        {"visit example dot com", "dot", LexicalClass::other},
        {"john dot smith at gmail dot com", "dot", LexicalClass::other},
        {"www dot google dot org", "dot", LexicalClass::other},
        {"open report dot pdf", "dot", LexicalClass::other},
        {"version two dot five", "dot", LexicalClass::other},
        {"call five five five dash one two", "dash", LexicalClass::other},
        {"ninety percent agreed", "percent", LexicalClass::other},
        {"twenty-five percent agreed", "percent", LexicalClass::other},
        {"one and a half percent, plus tax", "percent", LexicalClass::other},
        {"a half percent of it", "percent", LexicalClass::noun},
        {"press hash five", "hash", LexicalClass::other},
        {"go to usr slash local slash bin", "slash", LexicalClass::other},
        {"http colon slash slash example dot com", "colon", LexicalClass::other},
        // A mark between the words ends what a neighbour says.
        {"it was five. Dot two", "Dot", LexicalClass::noun},
        {"a slash", "slash", LexicalClass::noun},
        // Every name of a sign follows the same rule.
        {"the comma was missing", "comma", LexicalClass::noun},
        {"one comma five", "comma", LexicalClass::other},
        {"two equals two", "equals", LexicalClass::other},
        {"an asterisk", "asterisk", LexicalClass::noun},
    });
}

TEST(LexicalTagger, ClosedWordClassesAreKnownWithoutTheList) {
    expectClasses({
        {"the period", "the", LexicalClass::determiner},
        {"we saw them", "we", LexicalClass::pronoun},
        {"a period of time", "of", LexicalClass::preposition},
        {"five and six", "and", LexicalClass::conjunction},
        {"five and six", "five", LexicalClass::number},
        {"", "", std::nullopt},
    });
}

// Open word classes come from WordNet, inflections undone.
TEST(LexicalTagger, OpenWordClassesComeFromTheWordList) {
    if (!EnglishLexicon::fromWordNet()) GTEST_SKIP() << "built without WordNet (Debian's wordnet-base)";
    expectClasses({
        {"the long dash", "long", LexicalClass::adjective},
        {"the trial period ends soon", "ends", LexicalClass::verb},
        {"it stopped quickly", "stopped", LexicalClass::verb},
        {"it stopped quickly", "quickly", LexicalClass::adverb},
        {"the bigger apples", "bigger", LexicalClass::adjective},
        {"they were running", "running", LexicalClass::verb},
        {"a table", "table", LexicalClass::noun},
        {"a gmail", "gmail", LexicalClass::noun},
    });
    EXPECT_TRUE(EnglishLexicon::lookup("went").has_value());
    EXPECT_FALSE(EnglishLexicon::lookup("qzxv").has_value());
}

// A long dictation is asked about word by word: each answer looks at the words near it only, so the
// whole costs no more than the text's length times a bounded context.
TEST(LexicalTagger, ALongTextCostsItsLengthNotItsSquare) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "example dot com ";
    text += "the trial period ends soon";
    const RuleBasedLexicalTagger tagger;
#if defined(__SANITIZE_ADDRESS__)
    const double bound = 15.0;  // instrumented, the walk costs some 2 s where it costs milliseconds
#else
    const double bound = 5.0;
#endif
    const auto started = quillet::test::threadProcessorSeconds();
    std::size_t signs = 0;
    for (std::size_t at = text.find("dot"); at != std::string::npos; at = text.find("dot", at + 1)) {
        signs += tagger.lexicalClassAt(text, at) == LexicalClass::other ? 1 : 0;
    }
    EXPECT_LT(quillet::test::threadProcessorSeconds() - started, bound);
    EXPECT_EQ(signs, 3000u);
    EXPECT_EQ(tagger.lexicalClassAt(text, text.find("period")), LexicalClass::noun);
}

}  // namespace
