#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

using namespace vocalith;
using quillet::test::TempDir;

namespace {

const char* const kModel =
    "ignored -1.0 before\n"
    "\\data\\\r\n"
    "ngram 1=3\r\n"
    "ngram 2=2\r\n"
    "ngram 99999999999999999999=99999999999999999999\r\n"
    "\r\n"
    "\\1-grams:\r\n"
    "-1.0\thello\t-0.5\r\n"
    "-2.0 world\r\n"
    "-0.5 the -0.25 extra fields\r\n"
    "oops word\r\n"
    "+-1.0 twosigns\r\n"
    "-3.0\r\n"
    "\r\n"
    "\\2-grams:\r\n"
    "-0.3 hello world\r\n"
    "-0.7\tthe\tworld\t-0.1\r\n"
    "\\3-grams:\r\n"
    "-0.1 hello the world\r\n"
    "\\99999999999999999999-grams:\r\n"
    "-0.1 hello the world again\r\n"
    "\\2-grams\r\n"
    "-0.2 world hello\r\n"
    "\\end\\\r\n"
    "\\1-grams:\r\n"
    "-9.0 after\r\n";

}  // namespace

TEST(ARPALanguageModelTests, ReadsEntriesInNaturalLogUnits) {
    TempDir dir;
    quillet::test::writeFile(dir / "lm.arpa", kModel);
    const auto model = ARPALanguageModel::load(dir / "lm.arpa");

    ASSERT_EQ(model.unigrams.size(), 3u);
    EXPECT_EQ(model.unigrams.at("hello").logProb, -1.0f * 2.3025851f);
    EXPECT_EQ(model.unigrams.at("hello").backoff, -0.5f * 2.3025851f);
    EXPECT_FLOAT_EQ(model.unigrams.at("hello").backoff, -1.1512926f);
    EXPECT_EQ(model.unigrams.at("world").backoff, 0.0f);
    EXPECT_EQ(model.unigrams.at("the").backoff, -0.25f * 2.3025851f);
    // Tab- and blank-separated pairs read alike; the 3-gram section, the colon-less header and
    // everything after the end mark are dropped.
    ASSERT_EQ(model.bigrams.size(), 2u);
    EXPECT_EQ(model.bigrams.at("hello").at("world").logProb, -0.3f * 2.3025851f);
    EXPECT_EQ(model.bigrams.at("the").at("world").backoff, -0.1f * 2.3025851f);
    EXPECT_FALSE(model.unigrams.contains("after"));
    EXPECT_FALSE(model.unigrams.contains("twosigns"));
    EXPECT_FALSE(model.bigrams.contains("world"));
}

TEST(ARPALanguageModelTests, ScoresBackOffToTheUnigram) {
    TempDir dir;
    quillet::test::writeFile(dir / "lm.arpa", kModel);
    const auto model = ARPALanguageModel::load(dir / "lm.arpa");
    const float ln10 = 2.3025851f;
    // The bigram itself when present.
    EXPECT_FLOAT_EQ(model.score("world", "hello"), -0.3f * ln10);
    // Back-off of "hello" (-0.5) plus the unigram of "the" (-0.5), both in log10: -1.0 * ln 10.
    EXPECT_FLOAT_EQ(model.score("the", "hello"), -2.3025851f);
    // An unknown word after "the": its back-off plus the unknown floor.
    EXPECT_FLOAT_EQ(model.score("zebra", "the"), -0.25f * ln10 - 23.026f);
    // Unknown previous word, or none: no back-off, and bigrams are not consulted.
    EXPECT_FLOAT_EQ(model.score("world", "nobody"), -2.0f * ln10);
    EXPECT_FLOAT_EQ(model.score("world", std::nullopt), -2.0f * ln10);
    EXPECT_FLOAT_EQ(model.score("zebra", std::nullopt), -23.026f);
}

// A probability of zero is written "-inf": such a word scores minus infinity, not as an unknown word.
TEST(ARPALanguageModelTests, MinusInfinityIsALogProbability) {
    TempDir dir;
    quillet::test::writeFile(dir / "lm.arpa",
                             "\\1-grams:\n-inf <s> -0.5\n-1.0 a -inf\nnan b\ninf c\n-1.0 d NaN\n"
                             "\\2-grams:\n-inf a d\n\\end\\\n");
    const auto model = ARPALanguageModel::load(dir / "lm.arpa");
    const float minusInfinity = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(model.score("<s>", std::nullopt), minusInfinity);
    EXPECT_EQ(model.unigrams.at("<s>").backoff, -0.5f * 2.3025851f);
    EXPECT_EQ(model.unigrams.at("a").backoff, minusInfinity);
    EXPECT_EQ(model.score("d", "a"), minusInfinity);
    EXPECT_EQ(model.unigrams.at("d").backoff, 0.0f) << "a back-off that is no number counts as none";
    // NaN and plus infinity are no log-probability: those lines are skipped as malformed.
    EXPECT_FALSE(model.unigrams.contains("b"));
    EXPECT_FALSE(model.unigrams.contains("c"));
}

TEST(ARPALanguageModelTests, RefusesFilesItCannotReadWhole) {
    TempDir dir;
    try {
        ARPALanguageModel::load(dir / "missing.arpa");
        ADD_FAILURE() << "loaded";
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.kind(), ARPAError::Kind::cannotOpen);
        EXPECT_EQ(error.description(), "Cannot open ARPA file: " + (dir / "missing.arpa").string());
    }
    // Bytes that are not UTF-8 part-way through would silently cut the model short.
    quillet::test::writeFile(dir / "bad.arpa", "\\1-grams:\n-1.0 a\n-1.0 b\xff\xfe\n-1.0 c\n\\end\\\n");
    try {
        ARPALanguageModel::load(dir / "bad.arpa");
        ADD_FAILURE() << "loaded";
    } catch (const ARPAError& error) {
        EXPECT_EQ(error.kind(), ARPAError::Kind::unreadable);
    }
    // A folder opens but cannot be read.
    EXPECT_THROW(ARPALanguageModel::load(dir.path()), ARPAError);
}

TEST(ARPALanguageModelTests, ReadsLinesAcrossChunksAndAFinalLineWithoutLineFeed) {
    TempDir dir;
    std::string text = "\\1-grams:\n";
    for (int i = 0; i < 9000; ++i) text += "-1.5 word" + std::to_string(i) + " -0.5\n";
    text += "-2.5 last";
    quillet::test::writeFile(dir / "big.arpa", text);
    const auto model = ARPALanguageModel::load(dir / "big.arpa");
    EXPECT_EQ(model.unigrams.size(), 9001u);
    EXPECT_EQ(model.unigrams.at("word8999").logProb, -1.5f * 2.3025851f);
    EXPECT_EQ(model.unigrams.at("last").logProb, -2.5f * 2.3025851f);
}

TEST(ARPALanguageModelTests, LinesAreTrimmedOfWhiteSpaceOfAnyScript) {
    // No-break space, ideographic space and a line separator at the ends of lines.
    TempDir dir;
    quillet::test::writeFile(dir / "lm.arpa", "\\1-grams:\n-1.0 hello\u00A0\n\u3000-2.0 world\u2028\n\\end\\\u00A0\n-3.0 after\n");
    const auto model = ARPALanguageModel::load(dir / "lm.arpa");
    EXPECT_EQ(model.unigrams.size(), 2u);
    EXPECT_TRUE(model.unigrams.contains("hello"));
    EXPECT_EQ(model.unigrams.at("world").logProb, -2.0f * 2.3025851f);
}

TEST(ARPALanguageModelTests, ALineThatNeverEndsIsRefusedNotHeld) {
    TempDir dir;
    std::string text = "\\1-grams:\n-1.0 ";
    text.append(2u << 20, 'a');
    text += "\n-1.0 b\n";
    quillet::test::writeFile(dir / "long.arpa", text);
    // A character device without line feeds would otherwise fill memory.
    for (const std::filesystem::path& file : {dir / "long.arpa", std::filesystem::path("/dev/zero")}) {
        SCOPED_TRACE(file.string());
        try {
            ARPALanguageModel::load(file);
            ADD_FAILURE() << "loaded";
        } catch (const ARPAError& error) {
            EXPECT_EQ(error.kind(), ARPAError::Kind::unreadable);
        }
    }
}
