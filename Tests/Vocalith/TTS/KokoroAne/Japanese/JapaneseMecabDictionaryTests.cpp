/*
 * Checks JapaneseMecabDictionary, which loads a MeCab-format dictionary from four binary files:
 * two lexicons (sys.dic and unk.dic) holding a double array, token records and feature text, a
 * character-category table (char.bin) and a connection-cost matrix (matrix.bin). validateAsset
 * checks each file's header and size and reports an exact message, and the constructor validates
 * the files in a fixed order and then checks that the lexicons' context counts match the matrix.
 * Lookups go from commonPrefixSearch, whose values pack a first token index and a token count, to
 * entries, and from an entry's feature offset to a Feature. The later tests feed looping, random,
 * sparse and non-regular files to show that reads stay inside the file and end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Japanese/MecabDictionaryWriter.hpp"

using namespace vocalith;
using namespace japanese_test;
using Dictionary = JapaneseMecabDictionary;

namespace {

// Views the string's bytes in place, so the span is valid only while the string lives.
std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The check's own text, taken back out of the error's description.
std::string messageOf(const std::function<void()>& body) {
    // Exceptions other than KokoroAneError pass through to the test.
    try {
        body();
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::modelNotLoaded);
        const std::string prefix = "KokoroAne model '", suffix = "' not loaded. Call initialize() first.";
        std::string text = error.description();
        EXPECT_TRUE(text.starts_with(prefix) && text.ends_with(suffix)) << text;
        // Removes the fixed wrapper the error puts around the check's text, so cases compare only
        // the message.
        return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    }
    return "(no error)";
}

// A small valid dictionary: three categories and a 3×3 matrix.
void writeDictionary(const quillet::test::TempDir& dir, const std::vector<Word>& words, uint16_t left = 3,
                     uint16_t right = 3) {
    // A valid set of four files; the matrix cost is row × 10 + column, so connectionCost(2, 1) is
    // 21.
    writeBytes(dir / "sys.dic", lexiconBytes(words, left, right));
    writeBytes(dir / "unk.dic", lexiconBytes({{"DEFAULT", 1, 1, 100, "名詞"}}, left, right));
    // U+0000 is placed in SPACE and 漢 in KANJI, with DEFAULT for everything else.
    writeBytes(dir / "char.bin", charBytes({"DEFAULT", "SPACE", "KANJI"}, {{U'漢', charInfoWord(2)}, {0, charInfoWord(1)}},
                                           charInfoWord(0, 0, true)));
    writeBytes(dir / "matrix.bin", matrixBytes(left, right, [](int r, int l) { return static_cast<int16_t>(r * 10 + l); }));
}

}  // namespace

TEST(JapaneseMecabDictionaryTest, EveryValidationMessage) {
    quillet::test::TempDir dir("japanese-dict");
    const Bytes good = lexiconBytes({{"a", 1, 1, 5, "x"}}, 3, 3);
    // Offsets 24, 28 and 32 hold the three section sizes (double array, tokens, features), as the
    // 64-bit test reads them.
    auto patched = [&](size_t at, uint32_t value) {
        Bytes bytes = good;
        putU32(bytes, at, value);
        return bytes;
    };
    Bytes header72(72, 0);
    Bytes version101 = patched(4, 101);
    Bytes grown = good;
    grown.resize(good.size() + 4);
    // Section sizes near 4 GiB each: a 32-bit sum would wrap.
    Bytes huge = good;
    putU32(huge, 24, 0xFFFFFFF8u);
    putU32(huge, 28, 0xFFFFFFF0u);
    putU32(huge, 32, 0xFFFFFFFFu);
    // 72 + 4294967288 + 4294967280 + 4294967295 = 12884901935, which is the number the message
    // must show.
    const uint64_t hugeSum = 72ull + 0xFFFFFFF8u + 0xFFFFFFF0u + 0xFFFFFFFFu;
    Bytes charCounted = charBytes({"DEFAULT"}, {}, 0);
    // char.bin sizes in these tests fit 262144 + 32 × categories: 262176 for one category, as the
    // expected message shows.
    putU32(charCounted, 0, 0x10000000u);  // 2^28 categories: 32n overflows 32 bits

    struct Case { std::string name; Bytes bytes; std::string message; };
    // Within one file the checks run in order: truncation, version, empty section, then total
    // size.
    const std::vector<Case> cases = {
        {"sys.dic", Bytes(71, 0), "MeCab dictionary sys.dic is truncated"},
        {"sys.dic", header72, "MeCab dictionary sys.dic has version 0, expected 102"},
        {"unk.dic", version101, "MeCab dictionary unk.dic has version 101, expected 102"},
        {"sys.dic", patched(24, 12), "MeCab dictionary sys.dic has an empty section"},
        {"sys.dic", patched(28, 24), "MeCab dictionary sys.dic has an empty section"},
        {"sys.dic", patched(12, 0), "MeCab dictionary sys.dic has an empty section"},
        {"sys.dic", patched(16, 0), "MeCab dictionary sys.dic has an empty section"},
        {"sys.dic", patched(32, 0), "MeCab dictionary sys.dic has an empty section"},
        {"sys.dic", grown, "MeCab dictionary sys.dic is " + std::to_string(grown.size()) + " bytes, header implies " +
                               std::to_string(good.size())},
        {"unk.dic", huge, "MeCab dictionary unk.dic is " + std::to_string(good.size()) + " bytes, header implies " +
                              std::to_string(hugeSum)},
        {"char.bin", Bytes(3, 0), "MeCab char.bin is truncated"},
        {"char.bin", Bytes(262144, 0), "MeCab char.bin is 262144 bytes with 0 categories"},
        {"char.bin", charCounted, "MeCab char.bin is 262176 bytes with 268435456 categories"},
        {"matrix.bin", Bytes(3, 0), "MeCab matrix.bin is truncated"},
        {"matrix.bin", matrixBytes(0, 3, [](int, int) { return int16_t{0}; }),
         "MeCab matrix.bin is 4 bytes for 0\u00D73 contexts"},
        {"matrix.bin", matrixBytes(65535, 1, [](int, int) { return int16_t{0}; }), "(no error)"},
        {"ja_words.txt", {}, "Japanese G2P asset ja_words.txt is empty"},
        {"ja_words.txt", {0xFF}, "(no error)"},
        {"SYS.DIC", Bytes(3, 0), "(no error)"},  // names compare exactly: anything else is only non-empty
    };
    for (const Case& c : cases) {
        writeBytes(dir / "file", c.bytes);
        EXPECT_EQ(messageOf([&] { Dictionary::validateAsset(c.name, dir / "file"); }), c.message) << c.name;
    }

    // A 2×2 matrix takes 4 + 2 × 4 = 12 bytes; one byte short gives 11.
    Bytes truncatedMatrix = matrixBytes(2, 2, [](int, int) { return int16_t{0}; });
    truncatedMatrix.pop_back();
    writeBytes(dir / "file", truncatedMatrix);
    EXPECT_EQ(messageOf([&] { Dictionary::validateAsset("matrix.bin", dir / "file"); }),
              "MeCab matrix.bin is 11 bytes for 2\u00D72 contexts");

    // A missing file is the system's own read error, not a validation failure.
    EXPECT_THROW(Dictionary::validateAsset("sys.dic", dir / "missing"), std::filesystem::filesystem_error);
}

TEST(JapaneseMecabDictionaryTest, ExactSizesOfRealisticTables) {
    quillet::test::TempDir dir("japanese-dict");
    Bytes chars = charBytes({"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"}, {}, 0);
    // 262144 + 32 × 11 = 262496.
    EXPECT_EQ(chars.size(), 262496u);
    writeBytes(dir / "char.bin", chars);
    EXPECT_NO_THROW(Dictionary::validateAsset("char.bin", dir / "char.bin"));

    Bytes matrix = matrixBytes(1316, 1316, [](int, int) { return int16_t{0}; });
    // 4 + 2 × 1316 × 1316 = 3463716.
    EXPECT_EQ(matrix.size(), 3463716u);
    writeBytes(dir / "matrix.bin", matrix);
    // sys.dic declares 1315 as its second context count while the matrix is 1316×1316, so the
    // constructor refuses even though every file passes alone.
    writeBytes(dir / "sys.dic", lexiconBytes({{"a", 1, 1, 0, "x"}}, 1316, 1315));
    writeBytes(dir / "unk.dic", lexiconBytes({{"DEFAULT", 1, 1, 0, "x"}}, 1316, 1316));
    EXPECT_EQ(messageOf([&] { Dictionary dictionary(dir.path()); }),
              "MeCab dictionary contexts 1316\u00D71315 do not match matrix.bin 1316\u00D71316");

    // Construction stops at the first bad file, in the order sys.dic, unk.dic, char.bin, matrix.bin.
    writeBytes(dir / "unk.dic", Bytes(10, 0));
    writeBytes(dir / "char.bin", Bytes(1, 0));
    // unk.dic is reported although char.bin is also damaged.
    EXPECT_EQ(messageOf([&] { Dictionary dictionary(dir.path()); }), "MeCab dictionary unk.dic is truncated");
    std::filesystem::remove(dir / "sys.dic");
    EXPECT_THROW(Dictionary dictionary(dir.path()), std::filesystem::filesystem_error);
}

TEST(JapaneseMecabDictionaryTest, PrefixSearchAndEntries) {
    quillet::test::TempDir dir("japanese-dict");
    // Three tokens share the key 日本, so it gets one prefix match that expands to three entries.
    writeDictionary(dir, {{"日", 1, 2, -5, "日,ニチ,にち"},
                          {"日本", 2, 1, 10, "日本,ニホン,にほん"},
                          {"日本", 2, 2, 11, "日本,ニッポン,にっぽん"},
                          {"日本", 1, 1, 12, "日本,ヤマト"},
                          {"日本語", 1, 2, 20, "日本語,ニホンゴ,にほんご"},
                          {"本", 0, 0, 3, "本"}});
    Dictionary dictionary(dir.path());
    const auto& lexicon = dictionary.system();

    std::string text = "日本語だ";
    // Matches come in increasing length: 日 (3 bytes), 日本 (6), 日本語 (9).
    auto matches = lexicon.commonPrefixSearch(bytesOf(text), 0);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].length, 3);
    EXPECT_EQ(matches[1].length, 6);
    EXPECT_EQ(matches[2].length, 9);
    // The low byte of a match value is its token count: 3 for 日本.
    EXPECT_EQ(matches[1].value & 0xFF, 3);

    // The three matches expand to 1 + 3 + 1 = 5 entries.
    auto entries = lexicon.entries(bytesOf(text), 0);
    ASSERT_EQ(entries.size(), 5u);
    // Byte length 3, the word's two context ids and cost as written, and feature offset 0, the
    // first feature.
    EXPECT_EQ(entries[0], (Dictionary::Entry{3, 1, 2, -5, 0}));
    EXPECT_EQ(lexicon.feature(entries[1].featureOffset).pron, "ニホン");  // the key's tokens in token order
    EXPECT_EQ(lexicon.feature(entries[2].featureOffset).pron, "ニッポン");
    EXPECT_EQ(entries[3].cost, 12);
    EXPECT_EQ(entries[4].byteLength, 9);

    EXPECT_EQ(lexicon.entries(bytesOf(text), 3).size(), 1u);      // 本 from the second character
    EXPECT_TRUE(lexicon.entries(bytesOf(text), 9).empty());       // だ has no transition
    EXPECT_TRUE(lexicon.entries(bytesOf(text), 1).empty());       // inside a character
    EXPECT_TRUE(lexicon.entries(bytesOf(text), 100).empty());     // past the end
    // Only 日 fits in four bytes, since the second character is cut.
    EXPECT_TRUE(lexicon.entries(bytesOf(std::string("日本", 4)), 0).size() == 1u);  // cut mid-character
    EXPECT_EQ(lexicon.entriesForExactKey("日本").size(), 3u);
    EXPECT_TRUE(lexicon.entriesForExactKey("日本人").empty());
    EXPECT_EQ(dictionary.unknown().entriesForExactKey("DEFAULT").size(), 1u);
}

TEST(JapaneseMecabDictionaryTest, FeatureFields) {
    quillet::test::TempDir dir("japanese-dict");
    // A feature's three fields are its first three comma-separated parts, read as text.
    writeDictionary(dir, {{"a", 0, 0, 0, "a,*,b,c"}, {"b", 0, 0, 0, "one"}, {"c", 0, 0, 0, "x,,y"},
                          {"d", 0, 0, 0, "\xff,\xe3\x81,ok"}});
    Dictionary dictionary(dir.path());
    const auto& lexicon = dictionary.system();
    auto featureOf = [&](const std::string& key) {
        auto entries = lexicon.entriesForExactKey(key);
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? Dictionary::Feature{} : lexicon.feature(entries[0].featureOffset);
    };
    // "*" reads as an empty field, and a fourth part is ignored.
    EXPECT_EQ(featureOf("a"), (Dictionary::Feature{"a", "", "b"}));
    EXPECT_EQ(featureOf("b"), (Dictionary::Feature{"one", "", ""}));
    EXPECT_EQ(featureOf("c"), (Dictionary::Feature{"x", "", "y"}));
    // Each field with invalid UTF-8 becomes U+FFFD.
    EXPECT_EQ(featureOf("d"), (Dictionary::Feature{"\uFFFD", "\uFFFD", "ok"}));
    EXPECT_EQ(lexicon.feature(lexicon.featuresLength()), Dictionary::Feature{});
    EXPECT_EQ(lexicon.feature(-1), Dictionary::Feature{});
    // The feature length itself, a negative offset and a far one all give an empty Feature.
    EXPECT_EQ(lexicon.feature(1 << 30), Dictionary::Feature{});
}

TEST(JapaneseMecabDictionaryTest, CharacterInformationAndConnectionCosts) {
    quillet::test::TempDir dir("japanese-dict");
    writeDictionary(dir, {{"a", 0, 0, 0, "a"}});
    Dictionary dictionary(dir.path());
    EXPECT_EQ(dictionary.categoryNames(), (std::vector<std::string>{"DEFAULT", "SPACE", "KANJI"}));
    // The first field is 1 shifted by the category: 4 for KANJI, 2 for SPACE in the U+0000 case, 1
    // for DEFAULT.
    EXPECT_EQ(dictionary.charInfo(U'漢'), (Dictionary::CharInfo{4, 2, 0, false, false}));
    EXPECT_EQ(dictionary.charInfo(U'a'), (Dictionary::CharInfo{1, 0, 0, true, false}));

    // Beyond the 16-bit table nothing takes U+0000's class (here SPACE, which would drop the text):
    // rare kanji read as kanji, anything else as the default class.
    EXPECT_EQ(dictionary.charInfo(0), (Dictionary::CharInfo{2, 1, 0, false, false}));
    EXPECT_EQ(dictionary.charInfo(U'𠮷'), dictionary.charInfo(U'漢'));
    // U+FFFF is still inside the table but not listed, so it gets the default word; everything
    // past it, up to 0xFFFFFFFF, is handled the same way.
    for (char32_t c : {char32_t{0xFFFF}, char32_t{0x1F600}, char32_t{0x10FFFF}, char32_t{0xFFFFFFFF}}) {
        EXPECT_EQ(dictionary.charInfo(c), (Dictionary::CharInfo{1, 0, 0, true, false})) << std::hex << static_cast<uint32_t>(c);
    }

    EXPECT_EQ(dictionary.connectionCost(2, 1), 21);
    EXPECT_EQ(dictionary.connectionCost(0, 0), 0);
    // Any id outside 0..2 gives cost 0.
    EXPECT_EQ(dictionary.connectionCost(3, 0), 0);   // outside the matrix
    EXPECT_EQ(dictionary.connectionCost(0, 3), 0);
    EXPECT_EQ(dictionary.connectionCost(-1, 0), 0);
}

TEST(JapaneseMecabDictionaryTest, FullCharacterInformationWord) {
    quillet::test::TempDir dir("japanese-dict");
    writeDictionary(dir, {{"a", 0, 0, 0, "a"}});
    // Every field of the information word is read back with large values.
    writeBytes(dir / "char.bin", charBytes({"X"}, {{U'x', charInfoWord(200, 15, true, true, 0x3FFFF)}}, 0));
    Dictionary dictionary(dir.path());
    EXPECT_EQ(dictionary.charInfo(U'x'), (Dictionary::CharInfo{0x3FFFF, 200, 15, true, true}));
    // No class named DEFAULT: only then do scalars beyond the table share U+0000's information.
    EXPECT_EQ(dictionary.charInfo(0x1F600), dictionary.charInfo(0));
}

TEST(JapaneseMecabDictionaryTest, HostileContentsNeverReadOutsideTheFile) {
    quillet::test::TempDir dir("japanese-dict");
    // A key whose token run lies beyond the token section, and one with 255 tokens of which one exists.
    writeBytes(dir / "sys.dic", lexiconBytes({{"ok", 0, 0, 1, "ok"}}, 3, 3,
                                             {{"far", (0x7FFFFF << 8) | 200}, {"run", 255}}));
    writeBytes(dir / "unk.dic", lexiconBytes({{"DEFAULT", 0, 0, 0, "x"}}, 3, 3));
    writeBytes(dir / "char.bin", charBytes({"DEFAULT"}, {}, 0));
    writeBytes(dir / "matrix.bin", matrixBytes(3, 3, [](int, int) { return int16_t{0}; }));
    {
        Dictionary dictionary(dir.path());
        EXPECT_TRUE(dictionary.system().entriesForExactKey("far").empty());
        // The run is cut to the tokens that exist.
        EXPECT_EQ(dictionary.system().entriesForExactKey("run").size(), 1u);
    }

    // Random double-array, token and feature sections behind a valid header.
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        Bytes bytes(72, 0);
        putU32(bytes, 4, 102);
        putU32(bytes, 12, 1);
        putU32(bytes, 16, 3);
        putU32(bytes, 20, 3);
        // The double-array size is a multiple of 8 and the token size a multiple of 16, matching
        // their record sizes; the feature size is any of 1 to 64.
        const uint32_t dsize = 8 * (1 + random() % 64), tsize = 16 * (1 + random() % 8), fsize = 1 + random() % 64;
        putU32(bytes, 24, dsize);
        putU32(bytes, 28, tsize);
        putU32(bytes, 32, fsize);
        for (uint32_t i = 0; i < dsize + tsize + fsize; ++i) {
            // Small values make transitions that stay in the array often enough to walk deep.
            bytes.push_back(static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 8));
        }
        writeBytes(dir / "sys.dic", bytes);
        // Only sys.dic changes; the other three files are the ones written above.
        Dictionary dictionary(dir.path());
        std::string key;
        for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(random() % 8));
        // Starts from -1 to 33 reach past both ends of the 32-byte key.
        for (int64_t start = -1; start <= 33; ++start) {
            for (const auto& entry : dictionary.system().entries(bytesOf(key), start)) {
                (void)dictionary.system().feature(entry.featureOffset);
            }
        }
    }
}

TEST(JapaneseMecabDictionaryTest, FilesThatAreNotPlainFilesFailAtOnce) {
    // A pipe in place of a downloaded file must not hold the loader until some writer turns up.
    quillet::test::TempDir dir("japanese-dict");
    writeDictionary(dir, {{"a", 1, 1, 5, "x"}});
    std::filesystem::remove(dir / "sys.dic");
    // A FIFO stands in for sys.dic and a folder for ja_words.txt.
    ASSERT_EQ(::mkfifo((dir / "sys.dic").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "ja_words.txt");
    const std::filesystem::path folder = dir.path();
    // The thread owns a share of the promise, so it can still set it after the test stops waiting.
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto future = outcome->get_future();
    // Detached, so a reader that blocks on the pipe cannot hold up the test's end.
    std::thread([folder, outcome] {
        std::string result;
        for (const char* name : {"sys.dic", "ja_words.txt"}) {
            try {
                Dictionary::validateAsset(name, folder / name);
                result += "accepted;";
            } catch (const std::filesystem::filesystem_error&) {
                result += "read error;";
            }
        }
        try {
            Dictionary dictionary(folder);
            result += "built";
        } catch (const std::filesystem::filesystem_error&) {
            result += "read error";
        }
        outcome->set_value(result);
    }).detach();
    // If the reader blocks, the test fails after 60 s instead of hanging.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the reader waits on the pipe";
    EXPECT_EQ(future.get(), "read error;read error;read error");
}

TEST(JapaneseMecabDictionaryTest, SectionsBeyondFourGibibytesAreAddressedIn64Bits) {
    // The double-array section is declared just under 4 GiB (a sparse file), so the tokens and features
    // lie past the 32-bit range.
    quillet::test::TempDir dir("japanese-dict");
    const Bytes small = lexiconBytes({{"ab", 1, 2, -7, "label,pron,kana"}, {"a", 2, 1, 3, "only"}}, 3, 3);
    uint32_t dsize = 0, tsize = 0, fsize = 0;
    std::memcpy(&dsize, small.data() + 24, 4);
    std::memcpy(&tsize, small.data() + 28, 4);
    std::memcpy(&fsize, small.data() + 32, 4);
    const uint32_t hugeDsize = 0xFFFFFFF8u;
    // The real header and double array come first; the rest of the declared section stays a hole
    // in the sparse file.
    Bytes head(small.begin(), small.begin() + 72 + dsize);
    putU32(head, 24, hugeDsize);
    {
        std::ofstream out(dir / "sys.dic", std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        // Tokens and features land at 72 + 4294967288 bytes, beyond any 32-bit offset.
        out.seekp(static_cast<std::streamoff>(72 + uint64_t{hugeDsize}));
        out.write(reinterpret_cast<const char*>(small.data() + 72 + dsize), tsize + fsize);
        ASSERT_TRUE(out.good());
    }
    Dictionary::Lexicon lexicon(dir / "sys.dic");
    // 4294967288 / 8 = 536870911 units of 8 bytes.
    EXPECT_EQ(lexicon.dartsUnits(), int64_t{hugeDsize / 8});
    const auto entries = lexicon.entriesForExactKey("ab");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (Dictionary::Entry{2, 1, 2, -7, 5}));  // after "only" and its NUL
    EXPECT_EQ(lexicon.feature(entries[0].featureOffset), (Dictionary::Feature{"label", "pron", "kana"}));
    EXPECT_EQ(lexicon.feature(0).label, "only");
    // The offset equal to the feature section size is past its end, so the Feature is empty.
    EXPECT_EQ(lexicon.feature(fsize), Dictionary::Feature{});
}

TEST(JapaneseMecabDictionaryTest, ADoubleArrayThatLoopsEndsWithTheKey) {
    // Every byte leads from the root's node back to itself, and that node is a key's end: each prefix of
    // any text is a key. A search must still end with the text and stay inside the file.
    Bytes units;
    // Each unit is 8 bytes: a signed base followed by its check.
    auto unit = [&](int32_t base, uint32_t check) {
        appendU32(units, static_cast<uint32_t>(base));
        appendU32(units, check);
    };
    unit(1, 0);                                   // the root: its node is the one with base 1
    // A negative base stores -(value + 1), where the value packs token index << 8 with the token
    // count.
    unit(-((0 << 8 | 1) + 1), 1);                 // the key's end: one token, index 0
    for (int c = 0; c < 256; ++c) unit(1, 1);     // units 2..257: every byte back to base 1
    Bytes bytes(72, 0);
    putU32(bytes, 4, 102);
    putU32(bytes, 12, 1);
    putU32(bytes, 16, 3);
    putU32(bytes, 20, 3);
    // 258 units of 8 bytes, one 16-byte token and the four bytes "a,b" with its NUL.
    putU32(bytes, 24, static_cast<uint32_t>(units.size()));
    putU32(bytes, 28, 16);
    putU32(bytes, 32, 4);
    bytes.insert(bytes.end(), units.begin(), units.end());
    Bytes token(16, 0);
    // Bytes 6 and 7 of the token hold its cost: 7 shows up as the cost of every entry below.
    putU16(token, 6, 7);
    bytes.insert(bytes.end(), token.begin(), token.end());
    // The length 4 keeps the NUL that ends the feature.
    for (char c : std::string("a,b", 4)) bytes.push_back(static_cast<uint8_t>(c));
    quillet::test::TempDir dir("japanese-dict");
    writeBytes(dir / "sys.dic", bytes);
    Dictionary::Lexicon lexicon(dir / "sys.dic");

    const std::string key(100000, '\xff');
    const auto matches = lexicon.commonPrefixSearch(bytesOf(key), 0);
    // Every prefix is a key, from the empty one to all 100000 bytes: 100001 matches, each with
    // value 1.
    ASSERT_EQ(matches.size(), key.size() + 1);
    EXPECT_EQ(matches.front(), (Dictionary::PrefixMatch{1, 0}));
    EXPECT_EQ(matches.back(), (Dictionary::PrefixMatch{1, 100000}));
    // From byte 99990 there are 10 bytes left, giving 11 prefixes with one token each.
    EXPECT_EQ(lexicon.entries(bytesOf(key), 99990).size(), 11u);
    // Any key ends on the key node: "xyz" gives one entry of length 3 with cost 7.
    EXPECT_EQ(lexicon.entriesForExactKey("xyz"), (std::vector<Dictionary::Entry>{{3, 0, 0, 7, 0}}));
    EXPECT_EQ(lexicon.feature(0), (Dictionary::Feature{"a", "b", ""}));
}
