/*
 * Covers loading Chatterbox tables, the Nano set and voice files from safetensors written into a
 * temporary folder, then checking them against dimension limits. Each test builds a file with
 * SafetensorsWriter, loads it through ChatterboxTables, and then calls validate against small() or
 * the default sizes. Malformed input is expected to throw, and malformed() returns the message so
 * it can be compared word for word. File-system errors are expected to pass through unwrapped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChatterboxFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"

namespace vocalith {
namespace {

using namespace chatterboxtest;
using quillet::test::TempDir;

class ChatterboxTablesTest : public ::testing::Test {
protected:
    // Writes the built tensors to a fresh name under the fixture's folder and returns the path, so
    // several files can coexist within one test.
    std::filesystem::path write(const std::string& name, const SafetensorsWriter& writer) {
        const std::filesystem::path path = dir_ / name;
        SafetensorsWriter::write(path, writer.build());
        return path;
    }

    TempDir dir_{"chatterbox-tables"};
};

TEST_F(ChatterboxTablesTest, LoadsAndValidatesTablesAndVoice) {
    const ChatterboxTables tables = ChatterboxTables::load(write("tables.safetensors", tablesWriter()));
    EXPECT_EQ(tables.textEmb.rows, 10);
    EXPECT_EQ(tables.textEmb.cols, 8);
    EXPECT_EQ(tables.textEmb.values, ramp(80));
    EXPECT_EQ(tables.speechEmb.values[3], 1.5f);
    EXPECT_EQ(tables.speechPos.rows, 7);

    // voiceWriter({}) is the default voice spec, whose 15 feature rows fail the ratio check below.
    const ChatterboxTables::Voice voice = ChatterboxTables::loadVoice(write("voice.safetensors", voiceWriter({})));
    EXPECT_EQ(voice.condEmb.rows, 3);
    EXPECT_EQ(voice.promptFeat.rows, 15);
    EXPECT_EQ(voice.promptFeat.cols, 80);
    EXPECT_EQ(voice.promptTokens.size(), 7u);
    EXPECT_EQ(voice.embedding, ramp(192));
    // 15 feature rows against 7 tokens: the ratio fails.
    EXPECT_EQ(malformed([&] { ChatterboxTables::validate(tables, voice, small()); }),
              "Chatterbox asset is malformed: voice dimensions mismatch");

    // 14 rows over 7 tokens is two rows per token, which passes where 15 did not.
    VoiceSpec even;
    even.featShape = {1, 14, 80};
    const auto good = ChatterboxTables::loadVoice(write("even.safetensors", voiceWriter(even)));
    ChatterboxTables::validate(tables, good, small());

    // Bigger tables pass; the Nano set ignores position tables.
    ChatterboxTables::Dimensions fewer = small();
    // small() asks for fewer text rows than the 10 loaded, and validate accepts tables larger than
    // required.
    fewer.textRows = 9;
    ChatterboxTables::validate(tables, good, fewer);
    const ChatterboxTables::Nano nano =
        ChatterboxTables::loadNano(write("nano.safetensors", tablesWriter(8, false)));
    // These tables were written without position tables; load() refuses such a file, yet it
    // validates as Nano.
    ChatterboxTables::validate(nano, good, small());
}

TEST_F(ChatterboxTablesTest, RejectsTablesThatDoNotFit) {
    EXPECT_EQ(malformed([&] { ChatterboxTables::load(write("t.safetensors", tablesWriter(8, false))); }),
              "Chatterbox asset is malformed: missing tensor 'speech_pos_emb'");

    // Tables built with 7 rather than the default 8 load without error and only fail at validate.
    const ChatterboxTables narrow = ChatterboxTables::load(write("n.safetensors", tablesWriter(7)));
    VoiceSpec even;
    even.featShape = {14, 80};
    const auto voice = ChatterboxTables::loadVoice(write("v.safetensors", voiceWriter(even)));
    EXPECT_EQ(malformed([&] { ChatterboxTables::validate(narrow, voice, small()); }),
              "Chatterbox asset is malformed: tables dimensions mismatch");
    ChatterboxTables::Dimensions more = small();
    // Asking for 8 speech position rows against the 7 loaded is refused.
    more.speechPosRows = 8;
    const ChatterboxTables tables = ChatterboxTables::load(write("ok.safetensors", tablesWriter()));
    EXPECT_EQ(malformed([&] { ChatterboxTables::validate(tables, voice, more); }),
              "Chatterbox asset is malformed: tables dimensions mismatch");

    // The real sizes refuse the small tables.
    EXPECT_EQ(malformed([&] { ChatterboxTables::validate(tables, voice); }),
              "Chatterbox asset is malformed: tables dimensions mismatch");

    // Shape [4, 4] over 15 values.
    SafetensorsWriter mismatch;
    // Sixteen declared elements against fifteen stored values fail at load, before any validate.
    mismatch.addF32("text_emb", {4, 4}, ramp(15));
    EXPECT_EQ(malformed([&] { ChatterboxTables::load(write("m.safetensors", mismatch)); }),
              "Chatterbox asset is malformed: tensor 'text_emb' shape/data mismatch");
    SafetensorsWriter overflow;
    // 2^40 × 2^40 is 2^80 elements, which overflows int64, so the shape is refused before any data
    // is read.
    overflow.addF32("text_emb", {int64_t{1} << 40, int64_t{1} << 40, 1}, {});
    EXPECT_EQ(malformed([&] { ChatterboxTables::load(write("o.safetensors", overflow)); }),
              "Chatterbox asset is malformed: tensor 'text_emb': shape overflow");
}

TEST_F(ChatterboxTablesTest, RejectsVoicesThatDoNotFit) {
    const ChatterboxTables tables = ChatterboxTables::load(write("tables.safetensors", tablesWriter()));
    ChatterboxTables::Dimensions limit = small();
    // The bucket is capped at 16 feature rows, so 18 rows fail even though two rows per token
    // still holds.
    limit.maxPromptFeatRows = 16;
    const struct {
        VoiceSpec spec;
        bool valid;
    } cases[] = {
        {{{1, 16, 80}, 8, {192}, "I32"}, true},
        {{{1, 16, 80}, 7, {192}, "I32"}, false},
        {{{1, 18, 80}, 9, {192}, "I32"}, false},  // ratio holds, above the bucket
        {{{1, 16, 80}, 8, {1, 191}, "I32"}, false},
        {{{1, 16, 79}, 8, {192}, "I32"}, false},
    };
    for (const auto& c : cases) {
        // Every case reuses one file name, and each write replaces the previous voice.
        const auto voice = ChatterboxTables::loadVoice(write("voice.safetensors", voiceWriter(c.spec)));
        if (c.valid) {
            ChatterboxTables::validate(tables, voice, limit);
        } else {
            EXPECT_EQ(malformed([&] { ChatterboxTables::validate(tables, voice, limit); }),
                      "Chatterbox asset is malformed: voice dimensions mismatch");
        }
    }
    VoiceSpec wide;
    // The token dtype is checked at load, so an I64 prompt_token never reaches validate.
    wide.tokenType = "I64";
    EXPECT_EQ(malformed([&] { ChatterboxTables::loadVoice(write("i64.safetensors", voiceWriter(wide))); }),
              "Chatterbox asset is malformed: tensor 'prompt_token': expected I32, got I64");
}

TEST_F(ChatterboxTablesTest, FileErrorsPassThrough) {
    // A missing file surfaces as std::filesystem::filesystem_error, not wrapped as malformed.
    EXPECT_THROW(ChatterboxTables::load(dir_ / "absent.safetensors"), std::filesystem::filesystem_error);
    // Three bytes cannot hold the 8-byte header length that starts a safetensors file, so
    // loadVoice reports a truncated header and names the file.
    SafetensorsWriter::write(dir_ / "short.safetensors", {1, 2, 3});
    EXPECT_EQ(malformed([&] { ChatterboxTables::loadVoice(dir_ / "short.safetensors"); }),
              "Chatterbox asset is malformed: short.safetensors: truncated header");
}

}  // namespace
}  // namespace vocalith
