#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TextNorm/lib/c_interface.h"
#include "Vocalith/ITN/TextNormalizer.hpp"
#include "Vocalith/TTS/Shared/NemoTextNormalizer.hpp"

namespace {

using vocalith::LexicalClass;
using vocalith::TextNormalizer;

// Tags the words that start at the given byte offsets as nouns, and records every offset it was asked.
class OffsetTagger : public vocalith::LexicalTagger {
  public:
    explicit OffsetTagger(std::set<std::size_t> nouns) : nouns_(std::move(nouns)) {}
    std::optional<LexicalClass> lexicalClassAt(std::string_view, std::size_t offset) const override {
        asked.insert(offset);
        if (nouns_.count(offset) != 0) return LexicalClass::noun;
        return LexicalClass::other;
    }
    mutable std::set<std::size_t> asked;

  private:
    std::set<std::size_t> nouns_;
};

class TextNormalizerTest : public testing::Test {
  protected:
    void SetUp() override { nemo_clear_rules(); }
    void TearDown() override { nemo_clear_rules(); }

    static std::string direct(const std::string& text) {
        char* out = nemo_normalize_sentence(text.c_str());
        std::string result = out ? out : text;
        nemo_free_string(out);
        return result;
    }
};

TEST_F(TextNormalizerTest, WordsTheTaggerReadsAsWordsStayWords) {
    // The spoken-to-written classes read "period" and "dot" as marks; a masked one comes back as written.
    // "Period" at byte 0 is not asked (nor masked) in a one-word text; in a longer one it is.
    const auto tagger = std::make_shared<OffsetTagger>(std::set<std::size_t>{0});
    const TextNormalizer normalizer(tagger);
    EXPECT_EQ(normalizer.normalizeSentence("Period"), ".");
    EXPECT_TRUE(tagger->asked.empty());
    EXPECT_EQ(normalizer.normalizeSentence("Period  ends   here period"), "Period ends here .");
    // No ambiguous word: the text reaches the library as it is.
    EXPECT_EQ(normalizer.normalizeSentence("  twenty five\tapples "), direct("  twenty five\tapples "));
    EXPECT_EQ(normalizer.normalizeSentence("I have twenty five apples"), "I have 25 apples");
}

TEST_F(TextNormalizerTest, EachOccurrenceIsTaggedAtItsOwnPosition) {
    // Before, the tagger was asked at the first occurrence of the word's characters ("dotted" at 4), so the
    // wrong "dot" was judged. Only the "dot" at byte 11 is a noun here.
    const auto tagger = std::make_shared<OffsetTagger>(std::set<std::size_t>{11});
    const TextNormalizer normalizer(tagger);
    EXPECT_EQ(normalizer.normalizeSentence("dot dotted dot"), ". dotted dot");
    EXPECT_EQ(tagger->asked, (std::set<std::size_t>{0, 11}));
    // A masked word keeps the electronic class from joining across it; the unmasked "dot" still joins.
    const TextNormalizer firstDot(std::make_shared<OffsetTagger>(std::set<std::size_t>{5}));
    EXPECT_EQ(firstDot.normalizeSentence("john dot smith at gmail dot com"), "john dot smith@gmail.com");
}

TEST_F(TextNormalizerTest, PrivateUseCharactersOfTheInputAreLeftAlone) {
    // Before, U+E000 in the input was replaced by the first masked word too.
    const TextNormalizer normalizer(std::make_shared<OffsetTagger>(std::set<std::size_t>{4, 15}));
    EXPECT_EQ(normalizer.normalizeSentence("\uE000 period \uE001 Dot"), "\uE000 period \uE001 Dot");
    EXPECT_EQ(normalizer.normalizeSentence("\uE000 period \uE001 Dot twenty five"),
              "\uE000 period \uE001 Dot 25");
    // Unmasked, the same words are marks.
    EXPECT_EQ(TextNormalizer(std::make_shared<OffsetTagger>(std::set<std::size_t>{}))
                  .normalizeSentence("\uE000 period \uE001 dot"),
              direct("\uE000 period \uE001 dot"));
}

TEST_F(TextNormalizerTest, TheDefaultTaggerKeepsANounAfterAnArticle) {
    const TextNormalizer normalizer;
    EXPECT_EQ(normalizer.normalizeSentence("the period of twenty five"), "the period of 25");
    EXPECT_EQ(direct("the period of twenty five"), "the . of 25");
    EXPECT_EQ(normalizer.normalizeSentence("write a slash then five plus three"), "write a slash then 5 + 3");
}

TEST_F(TextNormalizerTest, NamesOfSignsUsedAsNounsStayWords) {
    const TextNormalizer normalizer;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"the trial period ends soon", "the trial period ends soon"},
        {"the long dash was missing", "the long dash was missing"},
        {"a short period of time", "a short period of time"},
        {"trial period ends tomorrow", "trial period ends tomorrow"},
        {"he drew a red dot on the map", "he drew a red dot on the map"},
        {"we had to dash home", "we had to dash home"},
        {"the forward slash key is broken", "the forward slash key is broken"},
        {"this pipe leaks", "this pipe leaks"},
        // Between the parts of a number, an address or a path the sign is meant.
        {"visit example dot com today", "visit example.com today"},
        {"email john dot smith at gmail dot com", "email john.smith@gmail.com"},
        {"ninety percent of people", direct("ninety percent of people")},
        {"five plus three", direct("five plus three")},
        {"open usr slash local slash bin", direct("open usr slash local slash bin")},
        {"the dot com era", "the dot com era"},
    };
    for (const auto& [spoken, written] : cases)
        EXPECT_EQ(normalizer.normalizeSentence(spoken), written) << spoken;
}

TEST_F(TextNormalizerTest, SignNamesWithMarksAttachedStayWords) {
    // Recognised text arrives with punctuation on the words: a name is compared without it, and every
    // name the library reads as a sign ("comma", "question mark", ...) follows the same rule.
    const TextNormalizer normalizer;
    for (const std::string sentence : {
             "I saw a red dot.",
             "Use a slash, not a dash.",
             "the trial period, which ends soon",
             "We added a dash.",
             "The grace period? It ended.",
             "the comma was missing in that line",
             "Put a comma, then a period.",
             "The question mark was missing.",
             "(the semicolon) and the colon; both wrong",
             "He typed an asterisk, then a tilde!",
             "the at sign is missing",
             "Press the hash key.",
             "An open parenthesis, then a Close Bracket.",
             "\"Dot\" is her name.",
         }) {
        EXPECT_EQ(normalizer.normalizeSentence(sentence), sentence);
    }
    // Inside a dictated number or address the sign is still meant, punctuation or not.
    EXPECT_EQ(normalizer.normalizeSentence("Visit example dot com."), "Visit example.com.");
    EXPECT_EQ(normalizer.normalizeSentence("five plus three equals eight."),
              direct("five plus three equals eight."));
    EXPECT_EQ(normalizer.normalizeSentence("i read chapter four dot two yesterday"),
              "i read chapter 4.2 yesterday");
    EXPECT_EQ(normalizer.normalizeSentence("It was ninety percent, I think."), "It was 90 %, I think.");
    EXPECT_EQ(normalizer.normalizeSentence("One and a half percent, plus tax."), "1.5 %, plus tax.");
    EXPECT_EQ(normalizer.normalizeSentence("Twenty-five percent agreed."), "25 % agreed.");
}

TEST_F(TextNormalizerTest, TheTaggerIsAskedAboutTheNameNotTheMarks) {
    // "dot." is asked at the "d"; a name of two words at its last word ("mark" at 15, "sign" at 24).
    const auto tagger = std::make_shared<OffsetTagger>(std::set<std::size_t>{1, 15, 24});
    const TextNormalizer normalizer(tagger);
    EXPECT_EQ(normalizer.normalizeSentence("(dot. question mark, at sign)"), "(dot. question mark, at sign)");
    EXPECT_EQ(tagger->asked, (std::set<std::size_t>{1, 15, 24}));
    // Not masked, the names are signs.
    const TextNormalizer none(std::make_shared<OffsetTagger>(std::set<std::size_t>{}));
    EXPECT_EQ(none.normalizeSentence("(dot. question mark, at sign)"),
              direct("(dot. question mark, at sign)"));
}

TEST_F(TextNormalizerTest, MaximumSpanZeroIsTheDefault) {
    const TextNormalizer normalizer(std::make_shared<OffsetTagger>(std::set<std::size_t>{}));
    for (const std::string text :
         {"it was twenty five dot", "the period of twenty five", "on may fifth twenty twenty"})
        EXPECT_EQ(normalizer.normalizeSentence(text, 0), normalizer.normalizeSentence(text)) << text;
}

TEST_F(TextNormalizerTest, RecognitionResultsChangeTheirTextOnly) {
    const TextNormalizer normalizer;
    vocalith::ASRResult result;
    result.text = "I have twenty five";
    result.confidence = 0.9f;
    result.duration = 2;
    result.processingTime = 0.1;
    result.tokenTimings = std::vector<vocalith::TokenTiming>{{"I", 1, 0.0, 0.2, 0.9f},
                                                             {" have", 2, 0.2, 0.5, 0.8f},
                                                             {" twenty", 3, 0.5, 0.9, 0.9f},
                                                             {" five", 4, 0.9, 1.2, 0.9f}};
    result.performanceMetrics = vocalith::ASRPerformanceMetrics{};
    result.ctcDetectedTerms = std::vector<std::string>{"five"};

    const vocalith::ASRResult changed = normalizer.normalize(result);
    EXPECT_EQ(changed.text, "I have 25");
    EXPECT_FALSE(changed.performanceMetrics.has_value());
    EXPECT_EQ(changed.tokenTimings, result.tokenTimings);
    EXPECT_EQ(changed.ctcDetectedTerms, result.ctcDetectedTerms);
    EXPECT_EQ(changed.confidence, result.confidence);

    result.text = "nothing to change";
    EXPECT_EQ(normalizer.normalize(result), result);
    // Canonically equivalent text counts as unchanged, metrics included.
    nemo_add_rule("cafe\u0301", "caf\u00E9");
    result.text = "cafe\u0301";
    EXPECT_EQ(normalizer.normalize(result), result);
}

TEST_F(TextNormalizerTest, WrittenToSpokenRulesAndVersion) {
    const TextNormalizer& normalizer = TextNormalizer::shared();
    EXPECT_EQ(normalizer.tnNormalize(" 42 "), "forty two");
    EXPECT_EQ(normalizer.tnNormalizeSentence("It was $7."), "It was seven dollars.");
    EXPECT_EQ(normalizer.ruleCount(), 0);
    // Rules are process-wide: one added through the shared instance serves a new one.
    normalizer.addRule("vocalith", "Vocalith");
    EXPECT_EQ(normalizer.ruleCount(), 1);
    EXPECT_EQ(TextNormalizer().normalize("vocalith"), "Vocalith");
    EXPECT_TRUE(normalizer.removeRule("vocalith"));
    EXPECT_FALSE(normalizer.removeRule("vocalith"));
    EXPECT_EQ(TextNormalizer().normalize("vocalith"), "vocalith");
    normalizer.clearRules();
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_EQ(normalizer.version(), "0.3.0");
    EXPECT_TRUE(normalizer.isNativeAvailable() && normalizer.isTnAvailable());
}

TEST(NemoTextNormalizerTest, LanguagesAndFallback) {
    using Language = vocalith::NemoTextNormalizer::Language;
    EXPECT_EQ(Language::fromRawValue("hi"), Language::hindi());
    EXPECT_EQ(Language::fromRawValue("EN"), std::nullopt);
    EXPECT_EQ(Language::allCases().size(), 7u);
    EXPECT_EQ(vocalith::NemoTextNormalizer::normalize("I have 23 apples.", Language::english()),
              "I have twenty three apples.");
    // Not UTF-8: the library gives nothing and the input comes back.
    const std::string bad = "caf\xC3";
    EXPECT_EQ(vocalith::NemoTextNormalizer::normalize(bad, Language::german()), bad);
}

}  // namespace
