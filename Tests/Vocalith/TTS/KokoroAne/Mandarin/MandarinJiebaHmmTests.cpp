/*
 * Checks the Jieba HMM tables and segmenter. Tables hold start, transition and emission log scores
 * for four states ordered begin, middle, end, single. They round-trip through three little-endian
 * binary blobs: 4 floats, 16 floats, and 20-byte records of a code point plus four state scores.
 * They are also read back from a folder of three files. The segmenter tests use small hand-set
 * tables in which each character's emission row strongly favours one state, and compare the cut
 * words, including on NaN, infinite and non-UTF-8 input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

using namespace vocalith;
using Tables = MandarinJiebaHmmTables;

namespace {

// Runs parse and returns the LoadError description, or "(no error)" if it returns normally. Any
// other exception escapes to the test.
std::string hmmErrorOf(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const Tables::LoadError& error) {
        return error.description();
    }
    return "(no error)";
}

// Joins words with '/' so a segmentation compares as one string.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : "/") + w;
    return out;
}

// Transitions only between allowed states; begin and single start.
Tables plainTables(Tables::Emissions emit = {}) {
    // -1e30 acts as an impossible log score. Begin can only go to middle or end, middle to middle
    // or end, and end or single to begin or single.
    const double no = -1e30;
    return Tables({std::log(0.6), no, no, std::log(0.4)},
                  {{{no, std::log(0.3), std::log(0.7), no},
                    {no, std::log(0.4), std::log(0.6), no},
                    {std::log(0.5), no, no, std::log(0.5)},
                    {std::log(0.5), no, no, std::log(0.5)}}},
                  std::move(emit));
}

}  // namespace

TEST(MandarinJiebaHmmTablesTest, FilesRoundTripAndMalformedFilesFail) {
    const Tables tables = plainTables({{"中", {-1, -2, -3, -4}}, {"𠀀", {-5, -6, -7, -8}}, {"a", {0.5, 0, 0, 0}}});
    // Start holds 4 values and trans 16, at 4 bytes each. Emit holds one 20-byte record per
    // character, 3 × 20 = 60, sorted by code point: a (U+0061) comes first, then 中, then 𠀀 at
    // offset 40 with U+20000 stored little-endian.
    const auto bytes = Tables::encoded(tables.start, tables.trans, tables.emit);
    EXPECT_EQ(bytes.start.size(), 16u);
    EXPECT_EQ(bytes.trans.size(), 64u);
    ASSERT_EQ(bytes.emit.size(), 60u);
    EXPECT_EQ(bytes.emit.substr(0, 4), std::string("a\0\0\0", 4));  // ascending code points
    EXPECT_EQ(bytes.emit.substr(40, 4), std::string("\x00\x00\x02\x00", 4));

    const Tables read(bytes.start, bytes.trans, bytes.emit);
    EXPECT_EQ(read.emit.at("中"), (Tables::Row{-1, -2, -3, -4}));
    EXPECT_EQ(read.emit.at("𠀀"), (Tables::Row{-5, -6, -7, -8}));
    // Values pass through 4-byte storage, so they are compared with float tolerance.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(read.start[i], tables.start[i]);
        for (size_t j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(read.trans[i][j], tables.trans[i][j]);
    }
    EXPECT_TRUE(Tables(bytes.start, bytes.trans, "").emit.empty());

    // The later record for a character wins.
    std::string twice = bytes.emit.substr(20, 20);
    twice += twice.substr(0, 4) + std::string(16, '\0');
    EXPECT_EQ(Tables(bytes.start, bytes.trans, twice).emit.at("中"), (Tables::Row{0, 0, 0, 0}));

    const std::string record = std::string("\x00\xD8\x00\x00", 4) + std::string(16, '\0');
    // In the trans case the emit blob "x" is also malformed, yet the error names trans. The last
    // two records carry code points 0x110000 and 0xD800.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { Tables(bytes.start.substr(1), bytes.trans, bytes.emit); }, "Jieba HMM table start has size 15 bytes, expected 16"},
        {[&] { Tables(bytes.start, bytes.trans.substr(4), "x"); }, "Jieba HMM table trans has size 60 bytes, expected 64"},
        {[&] { Tables(bytes.start, bytes.trans, bytes.emit.substr(0, 30)); }, "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {[&] { Tables(bytes.start, bytes.trans, std::string("\x00\x00\x11\x00", 4) + std::string(16, '\0')); },
         "Jieba HMM table emit codepoint U+110000 is not a Unicode scalar value"},
        {[&] { Tables(bytes.start, bytes.trans, record); }, "Jieba HMM table emit codepoint U+D800 is not a Unicode scalar value"},
    };
    for (const auto& [parse, expected] : cases) EXPECT_EQ(hmmErrorOf(parse), expected);
}

TEST(MandarinJiebaHmmTablesTest, LoadsFolder) {
    quillet::test::TempDir dir;
    const Tables tables = plainTables({{"中", {-1, -2, -3, -4}}});
    const auto bytes = Tables::encoded(tables.start, tables.trans, tables.emit);
    std::ofstream(dir / "jieba_hmm_start.bin", std::ios::binary) << bytes.start;
    std::ofstream(dir / "jieba_hmm_trans.bin", std::ios::binary) << bytes.trans;
    // With the emit file absent, load throws filesystem_error; once it is written, the folder
    // loads its one character.
    EXPECT_THROW(Tables::load(dir.path()), std::filesystem::filesystem_error);
    std::ofstream(dir / "jieba_hmm_emit.bin", std::ios::binary) << bytes.emit;
    EXPECT_EQ(Tables::load(dir.path()).emit.size(), 1u);
    // Raw state values 0 to 3 are valid, 3 being single; anything else gives nullopt.
    EXPECT_EQ(JiebaHmmState::fromRawValue(3), JiebaHmmState(JiebaHmmState::Value::single));
    EXPECT_EQ(JiebaHmmState::fromRawValue(4), std::nullopt);
    EXPECT_EQ(JiebaHmmState::fromRawValue(-1), std::nullopt);
}

TEST(MandarinJiebaHmmTest, Segments) {
    // 我 stands alone, 喜欢 pairs, 北京 pairs.
    const MandarinJiebaHmm hmm(plainTables({
        {"我", {-9, -9, -9, -0.1}},  {"喜", {-0.1, -9, -9, -9}}, {"欢", {-9, -9, -0.1, -9}},
        {"北", {-0.1, -9, -9, -9}}, {"京", {-9, -9, -0.1, -9}},
    }));
    // Emission -0.1 against -9 decides each character's state, and the transitions join begin-end
    // pairs.
    EXPECT_EQ(joined(hmm.segment("我喜欢北京")), "我/喜欢/北京");
    EXPECT_EQ(joined(hmm.segment("")), "");
    EXPECT_EQ(joined(hmm.segment("我")), "我");
    // 欢 favours end, but the start scores allow only begin or single, so alone it still forms one
    // word.
    EXPECT_EQ(joined(hmm.segment("欢")), "欢");

    // A tie between end and single at the last position closes a word.
    const double no = -1e30;
    const MandarinJiebaHmm tied(Tables({0, no, no, 0}, {{{no, no, 0, no}, {no, no, 0, no}, {0, no, no, 0}, {0, no, no, 0}}}, {}));
    EXPECT_EQ(joined(tied.segment("天地")), "天地");

    // NaN and infinite scores neither crash nor lose characters.
    const MandarinJiebaHmm broken(Tables({NAN, NAN, INFINITY, -INFINITY}, {}, {{"天", {NAN, INFINITY, -INFINITY, 0}}}));
    std::string text;
    // 1000 characters plus a byte that is not valid UTF-8; joining the words must give back every
    // byte.
    for (int i = 0; i < 1000; ++i) text += i % 3 ? "天" : "地";
    text += "\xFF";
    std::string rejoined;
    for (const std::string& word : broken.segment(text)) rejoined += word;
    EXPECT_EQ(rejoined, text);
}
