/*
 * Tests the text side of vocabulary rescoring: edit-based similarity, normalisation before
 * comparing, normalised forms of terms and aliases, capitalisation carried into replacements, and
 * word-boundary markers on pieces. Most checks call static helpers. A rescorer with default
 * configuration is built where forms depend on the whole vocabulary, as when terms differing only
 * in case share aliases. The last test bounds the time to build forms at the alias limits.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"

using namespace vocalith;
using Form = VocabularyRescorer::NormalizedForm;

namespace {

VocabularyRescorer textRescorerOver(std::vector<CustomVocabularyTerm> terms) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    return VocabularyRescorer(CtcKeywordSpotter(CtcModels{}, 0), std::move(vocabulary),
                              VocabularyRescorer::Config::defaults());
}

}  // namespace

TEST(VocabularyText, Similarity) {
    struct Case {
        std::string a, b;
        float similarity;
    };
    // Similarity is one minus edit distance over the longer length after case folding: "postgres"
    // and "post gres" differ by one inserted space in nine, so 8/9.
    const Case cases[] = {
        {"Kubernetes", "kubernetes", 1.0f},
        {"cat", "cut", 1.0f - 1.0f / 3.0f},
        {"", "", 1.0f},
        {"", "a", 0.0f},
        {"postgres", "post gres", 1.0f - 1.0f / 9.0f},
        // Canonically equivalent spellings and upper-case non-ASCII letters are the same text.
        {"Cafe\u0301", "CAF\u00C9", 1.0f},
        {"\u00C9cole", "\u00E9cole", 1.0f},
    };
    // Each pair is checked both ways, so argument order must not matter.
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity(c.a, c.b), c.similarity) << c.a << " / " << c.b;
        EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity(c.b, c.a), c.similarity) << c.b << " / " << c.a;
    }
}

TEST(VocabularyText, NormalisedForSimilarity) {
    // Lowers case and drops punctuation except hyphens and ASCII apostrophes, keeping digits of
    // any script. Whitespace runs collapse to single spaces, trimmed at the ends. A carriage
    // return or no-break space between letters is removed, not turned into a space.
    const std::pair<std::string, std::string> cases[] = {
        {"Hello,  World!", "hello world"},
        {"  Tab\tSeparated\nWords  ", "tab separated words"},
        {"a\rb", "ab"},
        {"don\u2019t", "dont"},
        {"e.g.", "eg"},
        {"R&D", "rd"},
        {"3.5", "35"},
        {"well-known O'Neil", "well-known o'neil"},
        {"Caf\u00E9 \u0663", "caf\u00E9 \u0663"},
        {"a\u00A0b", "ab"},
        {"!!!", ""},
        {"word , next", "word next"},
    };
    for (const auto& [text, normalized] : cases) {
        EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(text), normalized) << text;
    }
}

TEST(VocabularyText, NormalisedFormsOfTermsAndAliases) {
    // The term comes first without an alias, then each alias that normalises to something new,
    // with its word count and original spelling. "github" repeats the term and is dropped, and
    // "Git-Hub" stays one word because the hyphen is kept. Text that normalises to nothing gives
    // no form.
    EXPECT_EQ(VocabularyRescorer::normalizedForms("GitHub", {"git hub", "Git-Hub", "github"}),
              (std::vector<Form>{
                  {"github", 1, std::nullopt}, {"git hub", 2, "git hub"}, {"git-hub", 1, "Git-Hub"}}));
    EXPECT_EQ(VocabularyRescorer::normalizedForms("!!", {"?", "C Sharp"}),
              (std::vector<Form>{{"c sharp", 2, "C Sharp"}}));

    // Entries that differ only in case share aliases; a term's own aliases are not counted twice.
    const auto rescorer =
        textRescorerOver({CustomVocabularyTerm("IOS", 10.0f, std::vector<std::string>{"i o s"}),
                          CustomVocabularyTerm("iOS", 10.0f, std::vector<std::string>{"eye os"}),
                          CustomVocabularyTerm("Other", std::nullopt, std::vector<std::string>{"!"})});
    // For "iOS", "i o s" from "IOS" comes before its own "eye os". The vocabulary set leaves out
    // "!", which normalises to nothing.
    EXPECT_EQ(rescorer.buildNormalizedForms(rescorer.vocabulary().terms[1]),
              (std::vector<Form>{{"ios", 1, std::nullopt}, {"i o s", 3, "i o s"}, {"eye os", 2, "eye os"}}));
    EXPECT_EQ(rescorer.buildVocabularyNormalizedSet(),
              (std::set<std::string>{"ios", "i o s", "eye os", "other"}));
}

TEST(VocabularyText, CapitalisationAndWordBoundaries) {
    const auto rescorer = textRescorerOver({});
    struct Case {
        std::string original, replacement, expected;
    };
    // Only the first letter follows the original: a capital there capitalises the replacement's
    // first letter and leaves the rest as written. A lower-case or empty original, or a
    // replacement starting with a digit, changes nothing, and a capitalised "ß" becomes "SS".
    const Case cases[] = {
        {"Acme", "acme corp", "Acme corp"},
        {"acme", "acme corp", "acme corp"},
        {"ACME", "acme", "Acme"},
        {"Acme", "ACME", "ACME"},
        {"", "acme", "acme"},
        {"Acme", "", ""},
        {"Acme", "3com", "3com"},
        {"\u00C9t\u00E9", "\u00E9t\u00E9", "\u00C9t\u00E9"},
        {"Strasse", "\u00DFtra", "SStra"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rescorer.preserveCapitalization(c.original, c.replacement), c.expected) << c.original;
    }

    EXPECT_TRUE(isWordBoundary("\u2581the"));
    EXPECT_TRUE(isWordBoundary(" the"));
    EXPECT_FALSE(isWordBoundary("the"));
    EXPECT_FALSE(isWordBoundary(""));
    // Stripping removes one marker only.
    EXPECT_EQ(stripWordBoundaryPrefix("\u2581\u2581x"), "\u2581x");
    EXPECT_EQ(stripWordBoundaryPrefix(" x"), "x");
    EXPECT_EQ(stripWordBoundaryPrefix("x"), "x");
}

// A term's forms merge the aliases of every term of its case group. Copies of one term that differ only
// in weight (each with the most aliases a term may have) are what a file may hold: asking for every
// term's forms must not merge and normalise the whole group each time.
TEST(VocabularyText, FormsOfALargeCaseGroupAreMergedOnce) {
    // Copies of one term alternate in case so all share a case group, each holding the per-term
    // alias limit.
    const std::size_t copies =
        CustomVocabularyContext::maxAliases / CustomVocabularyContext::maxAliasesPerTerm;
    std::vector<std::string> aliases;
    for (std::size_t i = 0; i < CustomVocabularyContext::maxAliasesPerTerm; ++i) {
        aliases.push_back("Kube Alias Number " + std::to_string(i) + " of the cluster tool");
    }
    std::vector<CustomVocabularyTerm> terms;
    for (std::size_t i = 0; i < copies; ++i) {
        terms.emplace_back(i % 2 ? "kubernetes" : "Kubernetes", 1.0f + static_cast<float>(i), aliases);
    }
    terms.emplace_back("Other", std::nullopt, std::vector<std::string>{"else"});
    const auto start = quillet::test::threadProcessorSeconds();
    const auto rescorer = textRescorerOver(terms);
    std::size_t forms = 0;
    for (const auto& term : rescorer.vocabulary().terms) forms += rescorer.buildNormalizedForms(term).size();
    // Merging 50,000 aliases for each of 500 terms took minutes.
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 5.0);
    // The copies' aliases are identical, so each group member yields its own form plus one per
    // alias, and "Other" adds two: its name and "else".
    EXPECT_EQ(forms, copies * (1 + aliases.size()) + 2);
    // The same forms as merging by hand, for a term of the group and for one from outside the vocabulary.
    std::vector<std::string> merged;
    for (std::size_t i = 0; i < copies; ++i) merged.insert(merged.end(), aliases.begin(), aliases.end());
    EXPECT_EQ(rescorer.buildNormalizedForms(rescorer.vocabulary().terms[1]),
              VocabularyRescorer::normalizedForms("kubernetes", merged));
    // A term outside the vocabulary still picks up the group's aliases with its own appended;
    // "K8S" and the repeated group alias fold into forms already present.
    const CustomVocabularyTerm outside("KUBERNETES", std::nullopt,
                                       std::vector<std::string>{"k8s", aliases[3], "K8S"});
    auto withOwn = merged;
    withOwn.insert(withOwn.end(), {"k8s", aliases[3], "K8S"});
    EXPECT_EQ(rescorer.buildNormalizedForms(outside),
              VocabularyRescorer::normalizedForms("KUBERNETES", withOwn));
}
