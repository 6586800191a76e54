/*
 * Checks the KokoroAne loaders and lookups: vocab JSON loading and text encoding, voice-pack
 * slicing and its binary and JSON forms, and exact version names. Each failure case runs through
 * vocabFailure, which turns a thrown KokoroAneError into its description. The full error text is
 * compared, so changing any message means changing these strings. numberedStorage and the JSON
 * builders put a value in each cell that can be read back as a row and column, so a wrong offset
 * shows up as a wrong number.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVersion.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVoicePack.hpp"

using namespace vocalith;
using quillet::test::TempDir;
using quillet::test::writeFile;

namespace {

// Only KokoroAneError is caught; any other exception escapes and fails the test. A body that
// returns gives "no error", so a case that wrongly succeeds shows up as a plain string mismatch.
template <class F>
std::string vocabFailure(F&& body) {
    try {
        body();
    } catch (const KokoroAneError& error) {
        return error.errorDescription();
    }
    return "no error";
}

std::string repeated(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

// Row r holds r * 1000 + column, so a slice tells which row and half it came from.
std::vector<float> numberedStorage() {
    std::vector<float> values(510 * 256);
    // 510 rows of 256 floats make the 130560 elements the voice pack requires. For example, index
    // 257 is row 1, column 1, and holds 1001.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i / 256) * 1000 + i % 256);
    return values;
}

}  // namespace

TEST(KokoroAneVocabTest, LoadKeepsOnlyOneCharacterIntegralMembers) {
    TempDir dir;
    // Only the members in expected survive. The keys "ab" and "big" and the empty key are dropped.
    // 7.0 is kept as 7, while 1.5, "7", true and 1e300 are dropped. Of the large numbers, only
    // -2147483648, the int32 minimum, is kept. A lone combining mark and the two-scalar emoji are
    // kept as keys.
    writeFile(dir / "vocab.json", R"({"a": 1, "ab": 3, "x": 1.5, "s": "7", "y": 7.0, "": 4, "t": true,
        "big": 1, "h": 4294967296, "n": -2147483649, "m": -2147483648, "u": 18446744073709551615, "f": 1e300,
        "é": 9, "e": 10, "\u0301": 11, "👍🏽": 12})");
    const KokoroAneVocab vocab = KokoroAneVocab::load(dir / "vocab.json");
    const std::unordered_map<std::string, int32_t> expected{
        {"a", 1}, {"y", 7}, {"m", -2147483648}, {"é", 9}, {"e", 10}, {"\u0301", 11}, {"👍🏽", 12}};
    EXPECT_EQ(vocab.map, expected);

    writeFile(dir / "array.json", "[1, 2]");
    EXPECT_EQ(vocabFailure([&] { KokoroAneVocab::load(dir / "array.json"); }),
              "KokoroAne vocab.json at " + (dir / "array.json").string() + " is malformed: expected top-level JSON object");
    EXPECT_EQ(vocabFailure([&] { KokoroAneVocab::load(dir / "none.json"); }),
              "KokoroAne vocab.json not found at " + (dir / "none.json").string() + ".");
    writeFile(dir / "broken.json", "{\"a\": ");
    // Only std::exception is checked here, so truncated JSON may surface as a parser error rather
    // than a KokoroAneError.
    EXPECT_THROW(KokoroAneVocab::load(dir / "broken.json"), std::exception);
    writeFile(dir / "empty.json", "{}");
    EXPECT_TRUE(KokoroAneVocab::load(dir / "empty.json").map.empty());
}

TEST(KokoroAneVocabTest, EncodeLooksUpScalarsAndLimitsLength) {
    const KokoroAneVocab vocab{{{"a", 1}, {"b", 2}, {"é", 9}, {"e", 10}, {"\u0301", 11}, {"👍🏽", 12}}};
    EXPECT_EQ(vocab.encode(""), std::vector<int32_t>{});
    // Characters with no entry ('?', ' ', 'z') are skipped silently, so only 'a' and 'b' give ids.
    EXPECT_EQ(vocab.encode("a?b zz"), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(vocab.encode("é"), std::vector<int32_t>{9});
    // Decomposed input is looked up scalar by scalar and never finds the composed entry; nor do multi-scalar entries.
    EXPECT_EQ(vocab.encode("e\u0301"), (std::vector<int32_t>{10, 11}));
    EXPECT_EQ(vocab.encode("👍🏽"), std::vector<int32_t>{});

    EXPECT_EQ(vocab.encode(repeated("a", 510)).size(), 510u);
    // The limit counts input scalars, not ids produced: 511 '?' encode to nothing yet are still
    // refused, while 510 'a' pass.
    EXPECT_EQ(vocabFailure([&] { vocab.encode(repeated("?", 511)); }),
              "KokoroAne phoneme sequence has 511 characters (max 510).");
    EXPECT_EQ(KokoroAneVocab::phonemeLength(""), 0);
    // The length is counted in scalars, so the decomposed é counts as 2.
    EXPECT_EQ(KokoroAneVocab::phonemeLength("e\u0301"), 2);
}

TEST(KokoroAneVoicePackTest, SliceClampsTheRowAndSplitsHalves) {
    const KokoroAneVoicePack pack(numberedStorage());
    const struct {
        int64_t count;
        float row;
    } cases[] = {{0, 0}, {-5, 0}, {1, 0}, {INT64_MIN, 0}, {2, 1}, {510, 509}, {511, 509}, {100000, 509}};
    for (const auto& c : cases) {
        const auto slice = pack.slice(c.count);
        ASSERT_EQ(slice.styleS.size(), 128u);
        ASSERT_EQ(slice.styleTimbre.size(), 128u);
        // Columns 0–127 of the row form styleTimbre and columns 128–255 form styleS. For example,
        // count 2 gives row 1, so styleS starts at 1128.
        EXPECT_EQ(slice.styleTimbre.front(), c.row * 1000) << c.count;
        EXPECT_EQ(slice.styleTimbre.back(), c.row * 1000 + 127) << c.count;
        EXPECT_EQ(slice.styleS.front(), c.row * 1000 + 128) << c.count;
        EXPECT_EQ(slice.styleS.back(), c.row * 1000 + 255) << c.count;
    }
}

TEST(KokoroAneVoicePackTest, BinaryFormChecksSize) {
    TempDir dir;
    const struct {
        std::size_t bytes;
        std::string error;
    } cases[] = {
        {0, "expected 130560 fp32 elements, got 0"},
        {522241, "file size 522241 is not a multiple of sizeof(Float)=4"},
        {522244, "expected 130560 fp32 elements, got 130561"},
    };
    for (const auto& c : cases) {
        writeFile(dir / "voice.bin", std::string(c.bytes, '\0'));
        EXPECT_EQ(vocabFailure([&] { KokoroAneVoicePack::load(dir / "voice.bin"); }),
                  "KokoroAne voice pack is invalid: " + c.error);
    }
    EXPECT_EQ(vocabFailure([&] { KokoroAneVoicePack::load(dir / "none.bin"); }),
              "KokoroAne voice pack not found at " + (dir / "none.bin").string() + ".");
    // The constructor applies the same element check as load, so an in-memory pack cannot skip it.
    EXPECT_EQ(vocabFailure([] { KokoroAneVoicePack(std::vector<float>(7)); }),
              "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 7");
}

TEST(KokoroAneVoicePackTest, JsonFormRoundTripsThroughBinary) {
    TempDir dir;
    // Key "0" holds only one number and "511" holds a string, yet the load succeeds, so only keys
    // 1 to 510 are read.
    std::string json = "{\"0\": [1], \"511\": \"ignored\"";
    for (int n = 1; n <= 510; ++n) {
        json += ", \"" + std::to_string(n) + "\": [";
        for (int c = 0; c < 256; ++c) json += (c ? "," : "") + std::to_string(n * 1000 + c) + (c == 3 ? ".25" : "");
        json += "]";
    }
    json += "}";
    const KokoroAneVoicePack fromJson = KokoroAneVoicePack::loadFromJSON(json);
    // Key n lands in storage row n - 1: key "1", column 3 is index 3, and the .25 added at column
    // 3 survives as 1003.25.
    EXPECT_EQ(fromJson.storage()[3], 1003.25f);
    EXPECT_EQ(fromJson.storage()[509 * 256 + 255], 510255.0f);
    const std::string bytes = fromJson.binaryData();
    // The binary form is raw fp32 storage: 130560 × 4 = 522240 bytes, which load reads back
    // unchanged.
    ASSERT_EQ(bytes.size(), 522240u);
    writeFile(dir / "voice.bin", bytes);
    EXPECT_EQ(KokoroAneVoicePack::load(dir / "voice.bin").storage(), fromJson.storage());
}

TEST(KokoroAneVoicePackTest, JsonFormNamesTheFirstBadRow) {
    // Builds an object from keys 0 to 510, leaving out any key whose row text is empty; the first
    // member written takes no leading comma.
    auto pack = [](const std::function<std::string(int)>& row) {
        std::string json = "{";
        for (int n = 0; n <= 510; ++n) {
            const std::string value = row(n);
            if (value.empty()) continue;
            json += (json.size() > 1 ? ", \"" : "\"") + std::to_string(n) + "\": " + value;
        }
        return json + "}";
    };
    const std::string good = "[" + repeated("0.5,", 255) + "0.5]";
    const std::string shortRow = "[" + repeated("0.5,", 254) + "0.5]";
    const std::string withText = "[" + repeated("0.5,", 255) + "\"x\"]";
    const struct {
        std::string json;
        std::string error;
    } cases[] = {
        {pack([&](int n) { return n < 510 ? good : ""; }), "JSON voice pack row 510 missing or not 256 numbers"},
        {pack([&](int n) { return n == 0 ? "" : n == 17 || n == 40 ? shortRow : good; }),
         "JSON voice pack row 17 missing or not 256 numbers"},
        {pack([&](int n) { return n == 0 ? "" : n == 2 ? withText : good; }),
         "JSON voice pack row 2 missing or not 256 numbers"},
        {"[1, 2]", "JSON voice pack is not an object"},
        // The parser's own text is no message for a user.
        {"{", "JSON voice pack is not valid JSON"},
        {"", "JSON voice pack is not valid JSON"},
        {"{\"1\": [1e400]}", "JSON voice pack is not valid JSON"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vocabFailure([&] { KokoroAneVoicePack::loadFromJSON(c.json); }),
                  "KokoroAne voice pack is invalid: " + c.error);
    }
}

TEST(KokoroAneVersionTest, RawValuesAreExact) {
    EXPECT_EQ(KokoroAneVersion::fromRawValue("v3"), KokoroAneVersion::v3);
    EXPECT_EQ(KokoroAneVersion::fromRawValue("legacy"), KokoroAneVersion::legacy);
    // Matching is case-sensitive and exact, so "V3" and the empty string give nullopt.
    EXPECT_EQ(KokoroAneVersion::fromRawValue("V3"), std::nullopt);
    EXPECT_EQ(KokoroAneVersion::fromRawValue(""), std::nullopt);
    EXPECT_EQ(KokoroAneVersion::allCases().front(), KokoroAneVersion::legacy);
}
