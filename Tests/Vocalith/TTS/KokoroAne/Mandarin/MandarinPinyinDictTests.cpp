/*
 * Tests the binary readers for the Mandarin pinyin dictionary. A singles file holds 4-byte
 * little-endian code points, each followed by a reading count and length-prefixed readings. A
 * phrases file holds a 2-byte little-endian text length, the UTF-8 text and the same reading list.
 * The helpers build those records byte by byte. The tests check that later records replace earlier
 * ones, that maxPhraseCharCount counts characters, that each malformed input names the part that
 * ran out, and how load reports missing or unreadable files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

using namespace vocalith;
using Dict = MandarinPinyinDict;

namespace {

// A count byte, then each reading as a length byte plus its bytes. Both are single bytes, so
// counts and lengths stay below 256.
std::string syllables(const std::vector<std::string>& readings) {
    std::string out(1, static_cast<char>(readings.size()));
    for (const std::string& r : readings) out += static_cast<char>(r.size()) + r;
    return out;
}

std::string single(uint32_t codePoint, const std::vector<std::string>& readings) {
    std::string out;
    // Shifts out the code point's four bytes lowest first, giving little-endian order.
    for (int i = 0; i < 4; ++i) out += static_cast<char>(codePoint >> (8 * i) & 0xFF);
    return out + syllables(readings);
}

std::string phrase(const std::string& text, const std::vector<std::string>& readings) {
    // The text's byte length in two bytes, low byte first.
    std::string out{static_cast<char>(text.size() & 0xFF), static_cast<char>(text.size() >> 8)};
    return out + text + syllables(readings);
}

// Runs parse and returns the part LoadError names, after checking that the description quotes that
// part. "(no error)" means parsing succeeded.
std::string truncatedText(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const Dict::LoadError& error) {
        EXPECT_EQ(error.description(), "Mandarin G2P dict " + error.text() + " is truncated");
        return error.text();
    }
    return "(no error)";
}

void write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace

TEST(MandarinPinyinDictTest, ParsesRecordsInFileOrder) {
    const auto singles = Dict::parseSingles(single(0x4E2D, {"zhōng", "zhòng"}) + single(0x597D, {"hǎo"}) +
                                            single(0x4E86, {}) + single(0x4E2D, {"", "zhōng"}));
    ASSERT_EQ(singles.size(), 3u);
    EXPECT_EQ(singles.at(0x4E2D), (std::vector<std::string>{"", "zhōng"}));  // the last record wins
    EXPECT_EQ(singles.at(0x597D), (std::vector<std::string>{"hǎo"}));
    EXPECT_TRUE(singles.at(0x4E86).empty());

    // Little-endian code points.
    EXPECT_TRUE(Dict::parseSingles(std::string("\x4E\x2D\x00\x00\x00", 5)).contains(0x2D4E));
    EXPECT_TRUE(Dict::parseSingles(std::string("\x2D\x4E\x00\x00\x00", 5)).contains(0x4E2D));

    const auto phrases = Dict::parsePhrases(phrase("中国", {"zhōng", "guó"}) + phrase("银行", {"yín", "háng"}) +
                                            phrase("中国", {"zhōng", "guo"}));
    ASSERT_EQ(phrases.size(), 2u);
    EXPECT_EQ(phrases.at("中国"), (std::vector<std::string>{"zhōng", "guo"}));
}

TEST(MandarinPinyinDictTest, MaxPhraseCharCountCountsCharacters) {
    // With no phrases, or only an empty phrase, the count is still 1.
    EXPECT_EQ(Dict({}, {}).maxPhraseCharCount, 1);
    EXPECT_EQ(Dict({{"中国", {}}}, {}).maxPhraseCharCount, 2);  // six bytes, two characters
    EXPECT_EQ(Dict({{"中国", {}}, {"中国人", {}}, {"中华民族", {}}}, {}).maxPhraseCharCount, 4);
    EXPECT_EQ(Dict({{"", {}}}, {}).maxPhraseCharCount, 1);
}

TEST(MandarinPinyinDictTest, MalformedFilesNameTheirFault) {
    const std::string ok = single(0x4E2D, {"zhōng"});
    struct Case { std::string bytes; bool phrases; const char* text; };
    // Invalid UTF-8, including an encoded surrogate, is also reported as "is truncated". Cutting
    // the "ma","ma" record at 8 bytes removes the second reading's length byte. Through zhōng a
    // phrase is 2 + 6 + 1 + 1 + 6 = 16 bytes, so cutting at 16 loses guó's length byte and cutting
    // at 17 loses its bytes.
    const Case cases[] = {
        {std::string("\x2D\x4E\x00\x00", 4), false, "singles"},
        {ok + "\x01", false, "singles"},
        {single(0x4E2D, {"ma", "ma"}).substr(0, 8), false, "singles pinyin"},
        {std::string("\x2D\x4E\x00\x00\x01\x0A", 6) + "123456789", false, "singles pinyin payload"},
        {std::string("\x2D\x4E\x00\x00\x01\x02\xC3\x28", 8), false, "singles pinyin utf8"},
        {std::string("\x2D\x4E\x00\x00\x01\x03\xED\xA0\x80", 9), false, "singles pinyin utf8"},  // a surrogate
        {std::string("\x06\x00", 2), true, "phrases"},
        {std::string("\x06\x00", 2) + "中国", true, "phrases payload"},  // P = 6, no count byte
        {std::string("\xFF\xFF", 2) + "abc", true, "phrases payload"},
        {std::string("\x02\x00\xFF\xFE\x00", 5), true, "phrases utf8"},
        {phrase("中国", {"zhōng", "guó"}).substr(0, 16), true, "phrases pinyin"},
        {phrase("中国", {"zhōng", "guó"}).substr(0, 17), true, "phrases pinyin payload"},
        {std::string("\x01\x00", 2) + "a\x01\x01\x80", true, "phrases pinyin utf8"},
    };
    for (const Case& c : cases) {
        const std::string text = truncatedText([&] {
            if (c.phrases) Dict::parsePhrases(c.bytes);
            else Dict::parseSingles(c.bytes);
        });
        // PrintToString shows the case's bytes when it fails.
        EXPECT_EQ(text, c.text) << testing::PrintToString(c.bytes);
    }
}

TEST(MandarinPinyinDictTest, LoadsFilesAndPassesReadErrorsOn) {
    quillet::test::TempDir dir;
    write(dir / "pinyin_single.bin", single(0x597D, {"hǎo", "hào"}));
    write(dir / "pinyin_phrases.bin", phrase("你好", {"nǐ", "hǎo"}) + phrase("中华民族", {"a", "b", "c", "d"}));
    // 中华民族 is four characters, so maxPhraseCharCount is 4.
    const Dict dict = Dict::load(dir / "pinyin_single.bin", dir / "pinyin_phrases.bin");
    EXPECT_EQ(dict.singles.at(0x597D).front(), "hǎo");
    EXPECT_EQ(dict.phrases.at("你好").size(), 2u);
    EXPECT_EQ(dict.maxPhraseCharCount, 4);

    write(dir / "empty1", "");
    write(dir / "empty2", "");
    // Two empty files give an empty dictionary, not an error.
    const Dict empty = Dict::load(dir / "empty1", dir / "empty2");
    EXPECT_TRUE(empty.singles.empty() && empty.phrases.empty());
    EXPECT_EQ(empty.maxPhraseCharCount, 1);

    // A missing file of either kind throws filesystem_error.
    EXPECT_THROW(Dict::load(dir / "missing", dir / "pinyin_phrases.bin"), std::filesystem::filesystem_error);
    EXPECT_THROW(Dict::load(dir / "pinyin_single.bin", dir / "missing"), std::filesystem::filesystem_error);
    // A folder opens as a stream but fails to read, and is reported as the files are.
    EXPECT_THROW(Dict::load(dir.path(), dir / "pinyin_phrases.bin"), std::filesystem::filesystem_error);
    write(dir / "bad", "xx");
    // A broken singles file fails before the missing phrases file is opened.
    EXPECT_THROW(Dict::load(dir / "bad", dir / "missing"), Dict::LoadError);
}
