/*
 * Tests PocketTtsConstantsLoader against language packs written by PocketTtsPackFixture. Covered
 * are loading the constants bundle, float file sizes, and missing, broken or non-regular files.
 * Also covered are voice snapshots read from safetensors files, voice name cleaning and
 * safetensors header parsing. Errors are LoadError values checked through expectLoadError by kind
 * and message, plus the expected and actual counts for invalidSize. Header rules are exercised
 * directly through parseSafetensors on byte vectors built with SafetensorsWriter.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <functional>
#include <string>
#include <vector>

#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsPackFixture.hpp"

using quillet::test::PocketTtsPackFixture;
using quillet::test::SafetensorsWriter;
using vocalith::PocketTtsConstantsLoader;
using LoadError = PocketTtsConstantsLoader::LoadError;
using LoadKind = LoadError::Kind;

namespace {

// One expected LoadError: kind and message are always compared, expected and actual only for
// invalidSize.
struct Expected {
    LoadKind kind;
    std::string message;
    int64_t expected = 0;
    int64_t actual = 0;
};

// Runs work and requires a LoadError. Any other exception escapes and fails the test, and no
// exception at all is reported with what as the case label.
void expectLoadError(const std::function<void()>& work, const Expected& want, const std::string& what) {
    try {
        work();
        ADD_FAILURE() << what << ": no error";
    } catch (const LoadError& error) {
        EXPECT_EQ(error.kind(), want.kind) << what;
        EXPECT_EQ(error.message(), want.message) << what;
        // The message must equal both message() and what(), so the text reaching callers is the
        // same either way.
        EXPECT_STREQ(error.what(), want.message.c_str()) << what;
        if (want.kind == LoadKind::invalidSize) {
            EXPECT_EQ(error.expected(), want.expected) << what;
            EXPECT_EQ(error.actual(), want.actual) << what;
        }
    }
}

}  // namespace

// writeConstants(3) gives a 32-float BOS embedding whose last value is 31, a 3 × 1024 text table
// and the optional bos_before_voice vector.
TEST(PocketTtsConstantsLoader, LoadsAGeneratedBundle) {
    PocketTtsPackFixture pack;
    pack.writeConstants(3);
    const auto bundle = PocketTtsConstantsLoader::load(pack.language);
    EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle.bosEmbedding[31], 31.0f);
    EXPECT_EQ(bundle.textEmbedTable.size(), 3u * 1024);
    ASSERT_TRUE(bundle.bosBeforeVoice);
    EXPECT_EQ((*bundle.bosBeforeVoice)[0], 0.5f);
    EXPECT_FALSE(bundle.tokenizer.encode("ab").empty());

    // Removing bos_before_voice.bin only empties the optional field; the load still succeeds.
    std::filesystem::remove(pack.constants / "bos_before_voice.bin");
    EXPECT_FALSE(PocketTtsConstantsLoader::load(pack.language).bosBeforeVoice);
}

TEST(PocketTtsConstantsLoader, FloatFileSizes) {
    struct Case {
        std::string file;
        size_t bytes;
        std::optional<Expected> error;
    };
    // Sizes count whole 4-byte floats, with a trailing partial float dropped. 129 and 131 bytes
    // give the wanted 32 floats, while 132 gives 33. The text table passes at 1024 floats and
    // fails at 0 (3 bytes) or 1025 (4100 bytes).
    const std::vector<Case> cases{
        {"bos_emb.bin", 129, std::nullopt},
        {"bos_emb.bin", 131, std::nullopt},
        {"bos_emb.bin", 132, Expected{LoadKind::invalidSize, "bos_emb", 32, 33}},
        {"text_embed_table.bin", 3, Expected{LoadKind::invalidSize, "text_embed_table", 1024, 0}},
        {"text_embed_table.bin", 4096, std::nullopt},
        {"text_embed_table.bin", 4100, Expected{LoadKind::invalidSize, "text_embed_table", 1024, 1025}},
        {"bos_before_voice.bin", 4092, Expected{LoadKind::invalidSize, "bos_before_voice", 1024, 1023}},
    };
    for (const Case& c : cases) {
        PocketTtsPackFixture pack;
        pack.writeConstants();
        // Each case overwrites one file in an otherwise valid pack, so any error comes from that
        // file.
        pack.writeBytes(c.file, std::vector<uint8_t>(c.bytes));
        const std::string what = c.file + " of " + std::to_string(c.bytes) + " bytes";
        if (c.error) expectLoadError([&] { PocketTtsConstantsLoader::load(pack.language); }, *c.error, what);
        else EXPECT_NO_THROW(PocketTtsConstantsLoader::load(pack.language)) << what;
    }
}

TEST(PocketTtsConstantsLoader, MissingAndBrokenFiles) {
    // Each required file is removed in turn and reported as fileNotFound under its name. A
    // two-byte tokenizer.model fails instead as tokenizerLoadFailed with 'unexpectedEnd'.
    for (const auto& [file, name] : std::vector<std::pair<std::string, std::string>>{
             {"bos_emb.bin", "bos_emb"}, {"text_embed_table.bin", "text_embed_table"}, {"tokenizer.model", "tokenizer.model"}}) {
        PocketTtsPackFixture pack;
        pack.writeConstants();
        std::filesystem::remove(pack.constants / file);
        expectLoadError([&] { PocketTtsConstantsLoader::load(pack.language); }, {LoadKind::fileNotFound, name}, file);
    }
    PocketTtsPackFixture pack;
    pack.writeConstants();
    pack.writeBytes("tokenizer.model", {0x0A, 0x05});
    expectLoadError([&] { PocketTtsConstantsLoader::load(pack.language); }, {LoadKind::tokenizerLoadFailed, "unexpectedEnd"},
                    "truncated tokenizer");
}

TEST(PocketTtsConstantsLoader, WhatIsNoFileIsAReadError) {
    // A folder in a file's place once reported a size of billions of bytes and ended in bad_alloc.
    PocketTtsPackFixture pack;
    pack.writeConstants();
    std::filesystem::remove(pack.constants / "bos_emb.bin");
    // A folder under a file's name must give filesystem_error, both for the constants and for a
    // voice.
    std::filesystem::create_directory(pack.constants / "bos_emb.bin");
    EXPECT_THROW(PocketTtsConstantsLoader::load(pack.language), std::filesystem::filesystem_error);
    std::filesystem::create_directory(pack.constants / "folder.safetensors");
    EXPECT_THROW(PocketTtsConstantsLoader::loadVoice("folder", pack.language), std::filesystem::filesystem_error);

    // A FIFO in a voice file's place would block the read until something writes to it.
    const auto fifo = pack.constants / "fifo.safetensors";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The load runs on another thread so a blocking read cannot hang the test. It returns true
    // only if the load ended in filesystem_error.
    auto loading = std::async(std::launch::async, [&]() -> bool {
        try {
            PocketTtsConstantsLoader::loadVoice("fifo", pack.language);
        } catch (const std::filesystem::filesystem_error&) {
            return true;
        } catch (...) {
        }
        return false;
    });
    // After 60 seconds the load is counted as blocked, and the FIFO's write end is opened to
    // release it so get() can return.
    if (loading.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
        ADD_FAILURE() << "the load waits on the FIFO";
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // ends the blocked read
        // Non-blocking, so this open cannot hang either; if it fails, writer stays negative and
        // nothing is closed.
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(loading.get());
}

TEST(PocketTtsConstantsLoader, LoadsAVoiceSnapshot) {
    PocketTtsPackFixture pack;
    pack.writeBytes("alba_2.safetensors",
                    PocketTtsPackFixture::voice({0, 1, 2}, {0, 1, 2}, 4, 125).addF32("transformer.layers.0.mlp/weight", {1}, {1}).build());
    // '../alba-_2' cleans to alba_2, dropping the folder part and the hyphen, and so finds
    // alba_2.safetensors.
    const auto voice = PocketTtsConstantsLoader::loadVoice("../alba-_2", pack.language);
    // A snapshot voice carries no audio prompt; its state comes entirely from the cache snapshot.
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 4);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 3u);
    for (int layer = 0; layer < 3; ++layer) {
        const auto& cache = voice.cacheSnapshot->layers[static_cast<size_t>(layer)];
        // Each layer's offset is 125 plus its index, and value 7 of its cache is layer * 1000 + 7.
        EXPECT_EQ(cache.offset, 125 + layer);
        ASSERT_EQ(cache.cache.size(), 4u * 2048);
        EXPECT_EQ(cache.cache[7], static_cast<float>(layer * 1000 + 7));
    }
}

TEST(PocketTtsConstantsLoader, VoiceNames) {
    // Everything up to the last separator goes, and so do hyphens; non-ASCII letters, digits and
    // underscores stay.
    EXPECT_EQ(PocketTtsConstantsLoader::cleanVoiceName("../voice"), "voice");
    EXPECT_EQ(PocketTtsConstantsLoader::cleanVoiceName("my-voice"), "myvoice");
    EXPECT_EQ(PocketTtsConstantsLoader::cleanVoiceName("\xC3\xA9lise_2"), "\xC3\xA9lise_2");
    // U+0D4E is a letter that forms one character with what follows it, here a folder separator.
    EXPECT_EQ(PocketTtsConstantsLoader::cleanVoiceName("\u0D4E/voice"), "voice");
    PocketTtsPackFixture pack;
    // A name that cleans to nothing is refused with the raw name in the message. A clean name with
    // no file is reported by the file name it looked for.
    expectLoadError([&] { PocketTtsConstantsLoader::loadVoice("../..//", pack.language); },
                    {LoadKind::fileNotFound, "invalid voice name: ../..//"}, "only separators");
    expectLoadError([&] { PocketTtsConstantsLoader::loadVoice("absent", pack.language); },
                    {LoadKind::fileNotFound, "absent.safetensors"}, "absent voice");
}

// Each case writes one v.safetensors and expects loadVoice's error. A cache must be F32 of shape
// [2, 1, rows, 16, 64], with rows non-negative and equal across layers. Each offset must be I64 of
// shape [1] holding 8 bytes, and layers must run contiguously from 0.
TEST(PocketTtsConstantsLoader, VoiceLayerChecks) {
    using P = PocketTtsPackFixture;
    // A voice with a layer-0 cache and no fixture offset, plus a hand-made layer-0 offset of the
    // given dtype, shape and byte count.
    const auto offsetTensor = [](std::string dtype, std::vector<int64_t> shape, size_t bytes) {
        return P::voice({0}, {}, 2, 0).add("transformer.layers.0.self_attn/offset", std::move(dtype), std::move(shape),
                                           std::vector<uint8_t>(bytes));
    };
    struct Case {
        std::string what;
        SafetensorsWriter writer;
        Expected error;
    };
    const std::string v = "v.safetensors: ";
    // For a layer gap, expected is 0 and actual is the lowest index found, 1 or -1.
    std::vector<Case> cases{
        {"no caches", SafetensorsWriter().addF32("other", {1}, {1}),
         {LoadKind::invalidSize, v + "no transformer.layers.*.self_attn/cache entries", 1, 0}},
        {"indices differ", P::voice({0, 1, 2}, {0, 1}, 2, 0),
         {LoadKind::malformed, v + "cache/offset layer indices differ (caches: [0, 1, 2], offsets: [0, 1])"}},
        {"gap", P::voice({1, 2}, {1, 2}, 2, 0), {LoadKind::invalidSize, v + "layer indices not contiguous (gap at 0)", 0, 1}},
        {"negative layer", P::voice({-1, 0, 1}, {-1, 0, 1}, 2, 0),
         {LoadKind::invalidSize, v + "layer indices not contiguous (gap at 0)", 0, -1}},
        {"shape", SafetensorsWriter()
                      .add("transformer.layers.0.self_attn/cache", "F32", {1, 1, 100, 16, 64}, {})
                      .addI64("transformer.layers.0.self_attn/offset", {1}, {0}),
         {LoadKind::malformed, v + "unexpected cache shape [1, 1, 100, 16, 64]"}},
        {"negative rows", SafetensorsWriter()
                              .add("transformer.layers.0.self_attn/cache", "F32", {2, 1, -1, 16, 64}, {})
                              .addI64("transformer.layers.0.self_attn/offset", {1}, {0}),
         {LoadKind::malformed, v + "unexpected cache shape [2, 1, -1, 16, 64]"}},
        {"layer 1 shape", P::voice({0}, {0, 1}, 100, 0)
                              .add("transformer.layers.1.self_attn/cache", "F32", {2, 1, 99, 16, 64}, {}),
         {LoadKind::malformed, v + "cache shape mismatch at layer 1 ([2, 1, 99, 16, 64] vs [2, 1, 100, 16, 64])"}},
        {"cache dtype", SafetensorsWriter()
                            .add("transformer.layers.0.self_attn/cache", "F16", {2, 1, 1, 16, 64}, {})
                            .addI64("transformer.layers.0.self_attn/offset", {1}, {0}),
         {LoadKind::malformed, v + "layer 0 cache dtype F16 (want F32)"}},
        {"offset dtype", offsetTensor("I32", {1}, 4), {LoadKind::malformed, v + "layer 0 offset shape/dtype unexpected ([1], I32)"}},
        {"offset shape", offsetTensor("I64", {1, 1}, 8), {LoadKind::malformed, v + "layer 0 offset shape/dtype unexpected ([1, 1], I64)"}},
        {"offset span short", offsetTensor("I64", {1}, 4), {LoadKind::invalidSize, v + "layer 0 offset holds 4 bytes, expected 8", 8, 4}},
    };
    for (const Case& c : cases) {
        PocketTtsPackFixture pack;
        pack.writeBytes("v.safetensors", c.writer.build());
        expectLoadError([&] { PocketTtsConstantsLoader::loadVoice("v", pack.language); }, c.error, c.what);
    }
}

TEST(PocketTtsConstantsLoader, VoiceHeaderRules) {
    // Sixteen zero data bytes follow each header built through the header helper below.
    const auto parse = [](const std::vector<uint8_t>& bytes) { return PocketTtsConstantsLoader::parseSafetensors(bytes, "v"); };
    const std::vector<uint8_t> sixteen(16);
    const auto header = [&](const std::string& text) { return SafetensorsWriter::withHeader(text, sixteen); };
    const auto entry = [](const std::string& shape, const std::string& offsets) {
        return "{\"x\":{\"dtype\":\"F32\",\"shape\":" + shape + ",\"data_offsets\":" + offsets + "}}";
    };

    // Looser than the strict reader: stray keys skipped, any sign, fractions dropped.
    const auto loose = header("{\"note\":\"hi\",\"x\":{\"dtype\":\"F32\",\"shape\":[2,-1,2.5],\"data_offsets\":[4,12]}}");
    // -1 is kept and 2.5 truncates to 2. The note key is skipped. byteOffset is the end of the
    // header plus the entry's start, loose.size() - 16 + 4, and byteCount is 12 - 4 = 8.
    const auto tensors = parse(loose);
    ASSERT_EQ(tensors.size(), 1u);
    EXPECT_EQ(tensors.at("x").shape, (std::vector<int64_t>{2, -1, 2}));
    EXPECT_EQ(tensors.at("x").byteOffset, static_cast<int64_t>(loose.size()) - 16 + 4);
    EXPECT_EQ(tensors.at("x").byteCount, 8);
    // A header holding only __metadata__ yields no tensors.
    EXPECT_TRUE(parse(SafetensorsWriter::withHeader("{\"__metadata__\":{\"a\":\"b\"}}")).empty());

    const std::string v = "v.safetensors: ";
    // An end of 17 lies one byte past the sixteen data bytes, so the tensor's end exceeds the file
    // size by one.
    const auto overlong = header(entry("[1]", "[0,17]"));
    struct Case {
        std::string what;
        std::vector<uint8_t> bytes;
        Expected error;
    };
    // Seven bytes cannot hold the 8-byte length prefix. A length with the top bit set exceeds the
    // int64 range. A stated length of 3 over the two-byte header "{}" is a header overflow.
    const std::vector<Case> cases{
        {"7 bytes", std::vector<uint8_t>(7), {LoadKind::invalidSize, v + "too small", 8, 7}},
        {"top bit", SafetensorsWriter::withLength(uint64_t{1} << 63, "{}"),
         {LoadKind::invalidSize, v + "header length 9223372036854775808 exceeds Int.max", 9223372036854775807, 10}},
        {"overflow", SafetensorsWriter::withLength(3, "{}"), {LoadKind::invalidSize, v + "header overflow", 10, 3}},
        {"not an object", SafetensorsWriter::withHeader("[]"), {LoadKind::malformed, v + "header is not a JSON object"}},
        {"malformed", header("{\"x\":{\"dtype\":1,\"shape\":[],\"data_offsets\":[0,0]}}"), {LoadKind::malformed, v + "malformed entry 'x'"}},
        {"shape", header(entry("[\"2\"]", "[0,4]")), {LoadKind::malformed, v + "bad shape for 'x'"}},
        {"offsets", header(entry("[1]", "[-4,4]")), {LoadKind::malformed, v + "bad offsets for 'x'"}},
        {"span", header(entry("[1]", "[8,4]")), {LoadKind::invalidSize, v + "negative span for 'x'", 8, 4}},
        {"overflows", overlong,
         {LoadKind::invalidSize, v + "tensor 'x' overflows file", static_cast<int64_t>(overlong.size()),
          static_cast<int64_t>(overlong.size()) + 1}},
    };
    for (const Case& c : cases) expectLoadError([&] { parse(c.bytes); }, c.error, c.what);

    // Eight zero bytes state a zero header length and fail JSON parsing. Only the message prefix
    // is fixed, since the parser's own text follows it.
    try {
        parse(std::vector<uint8_t>(8));
        FAIL();
    } catch (const LoadError& error) {
        EXPECT_EQ(error.kind(), LoadKind::malformed);
        EXPECT_TRUE(error.message().starts_with(v + "header JSON parse failed: ")) << error.message();
    }
}
