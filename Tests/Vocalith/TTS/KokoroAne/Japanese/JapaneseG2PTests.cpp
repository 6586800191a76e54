#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseCutlet.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseNumberReader.hpp"
#include "Vocalith/TTS/KokoroAne/Japanese/JapaneseTestDictionary.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

using namespace vocalith;

namespace {

std::string failureOf(JapaneseG2P& g2p, const std::string& text) {
    try {
        g2p.phonemize(text);
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
        return error.description();
    }
    return "(no error)";
}

}  // namespace

TEST(JapaneseG2PTest, PhonemizesAndFailsOnlyWhenNothingComesOut) {
    quillet::test::TempDir dir("japanese-g2p");
    japanese_test::writeFrontEndDictionary(dir.path());
    quillet::test::writeFile(dir / "ja_words.txt", "東京都\n");
    JapaneseG2P g2p(dir.path());
    EXPECT_EQ(g2p.phonemize("さんぽ"), "sampo");
    EXPECT_EQ(g2p.phonemize("12345"), "iʨimaɲɲiseɴsambʲakɯjoɲʥɨɯɡo");
    EXPECT_EQ(g2p.phonemize("\n 東京都は猫。 "), "toːkʲoːto βa neko.");

    EXPECT_EQ(failureOf(g2p, "   \n"),
              "KokoroAne input processing failed: Japanese G2P received empty text.");
    EXPECT_EQ(failureOf(g2p, ""), "KokoroAne input processing failed: Japanese G2P received empty text.");
    EXPECT_EQ(failureOf(g2p, " 鬱"),
              "KokoroAne input processing failed: Japanese G2P produced no phonemes for ' 鬱'.");

    // One request at a time; callers on other threads wait their turn.
    std::vector<std::thread> threads;
    std::vector<std::string> results(4);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = g2p.phonemize("猫は猫"); });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "neko βa neko");
}

TEST(JapaneseG2PTest, WordListLayout) {
    EXPECT_EQ(
        JapaneseG2P::parseWordList("東京都\r\n\r\n  大阪府\t\n\n京都\v奈良\f一\r二\u0085三\u2028四\u2029五"),
        (std::unordered_set<std::string>{"東京都", "大阪府", "京都", "奈良", "一", "二", "三", "四", "五"}));
    EXPECT_EQ(JapaneseG2P::parseWordList("a\n   \nb"), (std::unordered_set<std::string>{"a", "", "b"}));
    EXPECT_TRUE(JapaneseG2P::parseWordList("").empty());
}

TEST(JapaneseG2PTest, ConstructionNeedsEveryFile) {
    quillet::test::TempDir dir("japanese-g2p");
    japanese_test::writeFrontEndDictionary(dir.path());
    EXPECT_THROW(JapaneseG2P g2p(dir.path()), std::filesystem::filesystem_error);  // no word list
    quillet::test::writeFile(dir / "ja_words.txt", "ok\n\xff\n");
    EXPECT_THROW(JapaneseG2P g2p(dir.path()), std::filesystem::filesystem_error);  // not UTF-8
    quillet::test::writeFile(dir / "ja_words.txt", "");
    EXPECT_NO_THROW(JapaneseG2P g2p(dir.path()));
    japanese_test::writeBytes(dir / "matrix.bin", japanese_test::Bytes(2, 0));
    try {
        JapaneseG2P g2p(dir.path());
        FAIL() << "a damaged dictionary was accepted";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::modelNotLoaded);
    }
}

TEST(JapaneseG2PTest, HostileTextEndsInBoundedTime) {
    quillet::test::TempDir dir("japanese-g2p");
    japanese_test::writeFrontEndDictionary(dir.path());
    quillet::test::writeFile(dir / "ja_words.txt", "東京都\n");
    JapaneseG2P g2p(dir.path());
    std::string kana;
    for (int i = 0; i < 110000; ++i) kana += "さんぽ";
    const std::string cases[] = {
        "猫" + std::string(1000000, ' ') + "猫",                     // a million spaces between two words
        kana,                                                        // 990 KB without a single space
        "猫\xff\xfe\xE3\x81猫\xC0\x80" + std::string(1000, '\x80'),  // not UTF-8
        "\xCC\x81\xCC\x81猫ｶﾞ〜5ㇰ",  // marks with nothing to combine with; folded forms
    };
#if defined(__SANITIZE_ADDRESS__)
    const double bound = 240.0;  // instrumented code runs several times slower
#else
    const double bound = 60.0;
#endif
    for (const auto& text : cases) {
        const auto start = quillet::test::threadProcessorSeconds();
        try {
            const std::string phonemes = g2p.phonemize(text);
            EXPECT_FALSE(phonemes.empty());
            EXPECT_EQ(phonemes.find("  "), std::string::npos);
        } catch (const KokoroAneError& error) {
            ADD_FAILURE() << error.description().substr(0, 200);
        }
        EXPECT_LT(quillet::test::threadProcessorSeconds() - start, bound) << text.substr(0, 20);
    }
}

// Each digit becomes several kana for the tokenizer, so a run longer than any number one reads out is
// refused at once; runs up to that length are read digit by digit. The tokenizer's time and memory grow
// with its text, so the text is bounded too, as given and as it grows when numbers are read out (a spaced
// nine-digit number becomes about forty kana) and ligatures spelled out.
TEST(JapaneseG2PTest, DigitRunsAndTheWholeTextAreBounded) {
    quillet::test::TempDir dir("japanese-g2p");
    japanese_test::writeFrontEndDictionary(dir.path());
    quillet::test::writeFile(dir / "ja_words.txt", "");
    JapaneseG2P g2p(dir.path());
    const size_t longest = JapaneseNumberReader::maxDigitRun;
    EXPECT_FALSE(g2p.phonemize(std::string(longest, '7')).empty());
    EXPECT_FALSE(g2p.phonemize(std::string(longest, '7') + " " + std::string(longest, '7')).empty());
    EXPECT_EQ(
        failureOf(g2p, "猫" + std::string(longest + 1, '7')),
        "KokoroAne input processing failed: Japanese G2P cannot read a run of 101 digits (at most 100).");
#if defined(__SANITIZE_ADDRESS__)
    const double bound = 24.0;  // instrumented code runs several times slower
#else
    const double bound = 6.0;
#endif
    const auto start = quillet::test::threadProcessorSeconds();
    EXPECT_EQ(
        failureOf(g2p, std::string(1 << 20, '7')),
        "KokoroAne input processing failed: Japanese G2P cannot read a run of 1048576 digits (at most 100).");
    // Reading the megabyte out took 16 s; folding and composing it before the refusal costs about a second,
    // more on a machine whose caches other processes share.
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, bound);

    const size_t limit = JapaneseCutlet::maxTextBytes;
    const auto repeated = [limit](const std::string& piece) {
        std::string text;
        while (text.size() + piece.size() <= limit - 1000) text += piece;
        return text;
    };
    const std::string grows =
        "KokoroAne input processing failed: Japanese G2P cannot read a text that grows past 1048576 "
        "bytes once its numbers and compatibility forms are spelled out.";
    const struct {
        std::string text;
        std::string failure;
    } cases[] = {
        {repeated("123456789 "), grows},
        {repeated("猫は123円"), grows},
        {repeated("\uFDFA"), grows},  // one character, eighteen once spelled out
        {std::string(limit + 1, 'a'),
         "KokoroAne input processing failed: Japanese G2P cannot read a text of 1048577 bytes (at most "
         "1048576)."},
    };
    for (const auto& [text, failure] : cases) {
        const auto begin = quillet::test::threadProcessorSeconds();
        EXPECT_EQ(failureOf(g2p, text), failure) << text.substr(0, 30);
        // Reading these out took from 10 to 28 s; what comes before the refusal is about a second.
        EXPECT_LT(quillet::test::threadProcessorSeconds() - begin, bound) << text.substr(0, 30);
    }
    // A text of the largest size that does not grow is read.
    EXPECT_FALSE(g2p.phonemize(repeated("猫は猫。")).empty());
}
