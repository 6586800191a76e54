#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "MandarinPolyphoneFixtures.hpp"
#include "Support/ProcessorClock.hpp"
#include "Vocalith/Speaker/LogCapture.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

using namespace vocalith;
using namespace vocalith::mandarintest;

namespace {

MandarinPinyinDict tinyDict() {
    return MandarinPinyinDict({{"你好", {"nǐ", "hǎo"}},
                               {"银行", {"yín", "háng"}},
                               {"中华人民", {"zhōng", "huá", "rén", "mín"}},
                               {"花儿", {"huā", "er"}}},
                              {{U'你', {"nǐ"}},
                               {U'好', {"hǎo", "hào"}},
                               {U'我', {"wǒ"}},
                               {U'行', {"xíng", "háng"}},
                               {U'银', {"yín"}},
                               {U'三', {"sān"}},
                               {U'个', {"gè"}},
                               {U'一', {"yī"}},
                               {U'玩', {"wán"}},
                               {U'儿', {"ér"}},
                               {U'花', {"huā"}},
                               {U'长', {"cháng", "zhǎng"}},
                               {U'怪', {"gxx"}},
                               {U'不', {"bù"}},
                               {U'怕', {"pà"}}});
}

// The error text after the engine's prefix.
std::string g2pErrorOf(const MandarinG2P& g2p, const std::string& text) {
    try {
        g2p.phonemize(text);
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
        return error.description().substr(std::string("KokoroAne input processing failed: ").size());
    }
    return "(no error)";
}

}  // namespace

TEST(MandarinG2PTest, Readings) {
    const MandarinG2P g2p(tinyDict(), MandarinCustomLexicon::empty());
    const std::pair<const char*, const char*> cases[] = {
        {"你好！", "ㄋㄧ2ㄏㄠ3!"},  // third-tone sandhi across the phrase
        {"你，我", "ㄋㄧ3,我3"},    // the comma ends the pending syllables
        {"「你好」", "“ㄋㄧ2ㄏㄠ3”"},
        {"ABC", "ABC"},
        {"3个", "ㄙㄢ1ㄍㄜ4"},  // digits are read before segmentation
        {"一个", "ㄧ2ㄍㄜ4"},
        {"不怕", "ㄅㄨ2ㄆㄚ4"},
        {"玩儿", "万ㄦ2"},         // erhua: 儿 folds into 玩
        {"花儿", "ㄏ穵1ㄦ5"},      // 花儿 is never erhua
        {"你の我", "ㄋㄧ3の我3"},  // a character without readings stays between its neighbours
        {"银行", "阴2ㄏㄤ2"},
        {"行", "ㄒ应2"},                   // the first reading without a model
        {"  你   好 \n", "ㄋㄧ3 ㄏㄠ3"},   // white space collapses to one space, which parts the sandhi
        {"你\xFF好", "ㄋㄧ3\uFFFDㄏㄠ3"},  // invalid bytes become U+FFFD
        {"中华人民好", "ㄓ中1ㄏ穵2ㄖㄣ2ㄇ阴2ㄏㄠ3"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(g2p.phonemize(text), expected) << text;

    EXPECT_EQ(g2pErrorOf(g2p, ""), "(empty input)");
    EXPECT_EQ(g2pErrorOf(g2p, " \t\n "), "(empty input)");
    LogCapture log;
    EXPECT_EQ(g2pErrorOf(g2p, "怪"), "Mandarin G2P produced no phonemes for input '怪'");
    EXPECT_EQ(g2p.phonemize("怪你"), "ㄋㄧ3");
    EXPECT_NE(log.finish().find("Mandarin G2P dropped untranslatable syllable 'gxx5'"), std::string::npos);
}

TEST(MandarinG2PTest, LooksLikeHanzi) {
    const std::pair<const char*, bool> cases[] = {{"", false},     {"abc", false}, {"かな", false},
                                                  {"abc中", true}, {"〇", true},   {"㐀", true},
                                                  {"𠀀", true},    {"\xFF", false}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(MandarinG2P::looksLikeHanzi(text), expected) << text;
}

TEST(MandarinG2PTest, CustomLexiconWins) {
    MandarinG2P g2p(tinyDict(), MandarinCustomLexicon::parse("银行 yin2 xing2\n你 @ㄋㄧ5\n我们 wo3 men5\n"));
    EXPECT_EQ(g2p.phonemize("银行"), "阴2ㄒ应2");  // over the dictionary phrase at the same start
    EXPECT_EQ(g2p.phonemize("好我们"),
              "ㄏㄠ2我3ㄇㄣ5");  // the single reading first, then the entry, sandhi across
    EXPECT_EQ(g2p.phonemize("你好"), "ㄋㄧ5ㄏㄠ3");  // bopomofo as written, and it ends the pending syllables
    g2p.customLexicon = MandarinCustomLexicon::empty();
    EXPECT_EQ(g2p.phonemize("银行"), "阴2ㄏㄤ2");
}

TEST(MandarinG2PTest, PolyphoneModelOverridesAndFallsBack) {
    ScriptedPolyphoneModel scripted;
    // Labels: ㄏㄤˊ 0, ㄒㄧㄥˊ 1, ㄓㄤˇ 2, ㄔㄤˊ 3. The model reads 行 as háng and 长 as zhǎng.
    auto model = std::make_shared<const MandarinG2pwModel>(
        scripted.make([](int32_t id, int32_t) -> std::vector<float> {
            if (id == 5) return {5, 0, 0, 0};
            if (id == 6) return {0, 0, 5, 0};
            return {};
        }),
        tinyTokenizer(), tinyCatalog(), 512);
    const MandarinG2P g2p(tinyDict(), std::nullopt, model);
    EXPECT_EQ(g2p.phonemize("行"), "ㄏㄤ2");
    EXPECT_EQ(g2p.phonemize("我长，行"), "我3ㄓㄤ3,ㄏㄤ2");  // each target at its own character
    EXPECT_EQ(*scripted.calls, 3);
    EXPECT_EQ(g2p.phonemize("银行"), "阴2ㄏㄤ2");  // inside a phrase: never asked
    EXPECT_EQ(*scripted.calls, 3);

    ScriptedPolyphoneModel failing;
    const MandarinG2P fallback(
        tinyDict(), std::nullopt,
        std::make_shared<const MandarinG2pwModel>(
            failing.make([](int32_t, int32_t) -> std::vector<float> { throw std::runtime_error("boom"); }),
            tinyTokenizer(), tinyCatalog(), 512));
    LogCapture log;
    EXPECT_EQ(fallback.phonemize("我长"), "我3ㄔㄤ2");
    const std::string lines = log.finish();
    EXPECT_NE(lines.find("g2pW disambiguation failed ("), std::string::npos) << lines;
    EXPECT_NE(lines.find(") \u2014 falling back to dict pick"), std::string::npos) << lines;
}

TEST(MandarinG2PTest, HmmWordsKeepTheirPositions) {
    // The HMM joins 我长 into one word, which no phrase holds; 长 keeps its position for the model.
    const double no = -1e30;
    MandarinJiebaHmmTables tables(
        {0, no, no, -5}, {{{no, -1, -0.1, no}, {no, -1, -0.1, no}, {-0.1, no, no, -1}, {-0.1, no, no, -1}}},
        {{"我", {-0.1, -9, -9, -9}}, {"长", {-9, -9, -0.1, -9}}});
    ScriptedPolyphoneModel scripted;
    std::vector<int32_t> positions;
    auto model = std::make_shared<const MandarinG2pwModel>(
        scripted.make([&positions](int32_t id, int32_t position) -> std::vector<float> {
            positions.push_back(position);
            return id == 6 ? std::vector<float>{0, 0, 5, 0} : std::vector<float>{};
        }),
        tinyTokenizer(), tinyCatalog(), 512);
    const MandarinG2P g2p(tinyDict(), MandarinJiebaHmm(tables), model);
    EXPECT_EQ(g2p.jiebaHmm()->segment("我长"), (std::vector<std::string>{"我长"}));
    EXPECT_EQ(g2p.phonemize("ABC我长"), "ABC我3ㄓㄤ3");
    EXPECT_EQ(positions, (std::vector<int32_t>{5}));  // [CLS] A B C 我 长
}

TEST(MandarinG2PTest, LongAndConcurrentInput) {
    const MandarinG2P g2p(
        tinyDict(), MandarinCustomLexicon::parse("中华人民共和国 zhong1 hua2 ren2 min2 gong4 he2 guo2\n"));
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "你好，中华人民银行行长玩儿3个。";
    std::vector<std::thread> threads;
    std::vector<std::string> outputs(4);
    for (size_t t = 0; t < outputs.size(); ++t)
        threads.emplace_back([&, t] { outputs[t] = g2p.phonemize(text); });
    for (auto& thread : threads) thread.join();
    for (const std::string& out : outputs) EXPECT_EQ(out, outputs[0]);
    EXPECT_EQ(outputs[0].substr(0, std::string("ㄋㄧ2ㄏㄠ3,").size()), "ㄋㄧ2ㄏㄠ3,");
}

TEST(MandarinG2PTest, HostileTextGivesValidUtf8OrTheInputError) {
    // Pieces that meet at the seams of the stages: digits for the number rules, broken and combining
    // sequences, punctuation, erhua, sandhi and polyphones.
    const char* const pieces[] = {
        "1",  "2024", "年",       "月",           "日",     ":",  "%",  "/",  ".",  "¥",
        "-",  "\xFF", "\xE4\xB8", "\xED\xA0\x80", "\u0301", "儿", "玩", "你", "好", "一",
        "不", "长",   "，",       "。",           "「",     " ",  "\n", "a",  "の", "𠀀"};
    const MandarinG2P g2p(tinyDict(), MandarinCustomLexicon::parse("你好 ni3 hao3\n玩儿 @ㄨ万ㄦ2\n"));
    uint32_t seed = 12345;
    const auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (uint32_t n = next() % 24; n > 0; --n) text += pieces[next() % std::size(pieces)];
        try {
            const std::string out = g2p.phonemize(text);
            EXPECT_FALSE(out.empty());
            EXPECT_EQ(TtsText::utf8(TtsText::scalars(out)), out) << testing::PrintToString(text);
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
        }
    }
}

TEST(MandarinG2PTest, ALongPhraseDoesNotSlowEveryPosition) {
    // Every position used to gather as many characters as the dictionary's longest phrase before
    // looking anything up: a phrase of 20,000 characters made a text of 40,000 take seconds. The
    // same text without that phrase is the measure (the best of three runs keeps it from the load).
    std::string phrase, text;
    for (int i = 0; i < 10000; ++i) phrase += "国";
    for (int i = 0; i < 20000; ++i) text += "你";
    const auto seconds = [&](MandarinPinyinDict::Phrases phrases) {
        const MandarinG2P g2p(MandarinPinyinDict(std::move(phrases), {{U'你', {"nǐ"}}}),
                              MandarinCustomLexicon::empty());
        const auto start = quillet::test::threadProcessorSeconds();
        EXPECT_EQ(g2p.phonemize(text).size(), 20000 * std::string("ㄋㄧ2").size());
        return quillet::test::threadProcessorSeconds() - start;
    };
    double plain = 1e9, withPhrase = 1e9;
    for (int run = 0; run < 3; ++run) {
        plain = std::min(plain, seconds({{"你们", {"nǐ", "men"}}}));
        withPhrase = std::min(withPhrase, seconds({{"你们", {"nǐ", "men"}}, {phrase, {}}}));
    }
    EXPECT_LT(withPhrase, 6 * plain) << plain << " s, then " << withPhrase << " s";
}

// The segmenter's time and memory grow with its text, so the text is bounded as given and as it grows when
// numbers are read out (a spaced nine-digit number becomes seventeen characters).
TEST(MandarinG2PTest, TextIsBoundedAsGivenAndAsItGrows) {
    const MandarinG2P g2p(tinyDict(), MandarinCustomLexicon::empty());
    const size_t limit = MandarinG2P::maxTextBytes;
    std::string digits;
    while (digits.size() < limit / 5) digits += "123456789 ";
#if defined(__SANITIZE_ADDRESS__)
    const double bound = 16.0;  // instrumented code runs several times slower
#else
    const double bound = 4.0;
#endif
    const auto start = quillet::test::threadProcessorSeconds();
    EXPECT_EQ(g2pErrorOf(g2p, digits),
              "Mandarin G2P cannot read a text that grows past 1048576 bytes once its numbers are read out");
    EXPECT_EQ(g2pErrorOf(g2p, std::string(limit + 1, 'a')),
              "Mandarin G2P cannot read a text of 1048577 bytes (at most 1048576)");
    // Reading a megabyte of such numbers out took about 6 s; what comes before the refusal is far less.
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, bound);
}
