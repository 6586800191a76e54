/*
 * Tests the multilingual tokenizer and streaming config by writing JSON into a temporary directory
 * and loading it back. The tokenizer cases check how id sequences decode to text plus an optional
 * first language, how tags are looked up and how brackets are stripped. The config cases check key
 * parsing with derived fallbacks, prompt lookup and validation errors. Both helpers write to one
 * fixed file name, so each call overwrites the file the previous call in that test left behind.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

namespace vocalith {
namespace {

using quillet::test::TempDir;
using quillet::test::writeFile;

// Writes the vocabulary and loads it at once; the tag set is moved into the tokenizer, and only
// ids in it are treated as language tags.
NemotronMultilingualTokenizer tokenizerOf(const TempDir& dir, const std::string& vocabulary,
                                          std::unordered_set<int64_t> tags) {
    writeFile(dir / "tokenizer.json", vocabulary);
    return NemotronMultilingualTokenizer(dir / "tokenizer.json", std::move(tags));
}

TEST(NemotronMultilingualTokenizerTest, DecodesWithoutTagsAndReportsTheFirstLanguage) {
    TempDir dir;
    // 1 <fr>, 2 ▁bonjour, 3 <en>, 4 ▁a, 5 ▁, 6 ▁b, 7 es, 8 <>; 9 is a tag with no piece.
    const auto tokenizer = tokenizerOf(
        dir, R"({"1":"<fr>","2":"\u2581bonjour","3":"<en>","4":"\u2581a","5":"\u2581","6":"\u2581b","7":"es","8":"<>","10":"<de>"})",
        {1, 3, 7, 8, 9, 10});
    struct Case {
        std::vector<int64_t> ids;
        NemotronMultilingualDecoded expected;
    };
    // Traced: {1, 2, 3} keeps only the first tag's code "fr" and drops the word mark from
    // "▁bonjour"; {7, 2} reports "es" because a tag without brackets is kept whole; {4, 5, 6}
    // gives "a b", so the bare mark adds no second space; the unknown id 99 is skipped.
    const std::vector<Case> cases = {
        {{}, {"", std::nullopt}},
        {{1, 2, 3}, {"bonjour", "fr"}},
        {{9, 10, 2}, {"bonjour", "de"}},  // a tag without a piece leaves the language open
        {{4, 5, 6}, {"a b", std::nullopt}},
        {{7, 2}, {"bonjour", "es"}},
        {{8, 2, 1}, {"bonjour", ""}},  // an empty code is a detected language
        {{2, 99, 4}, {"bonjour a", std::nullopt}},
    };
    for (const auto& c : cases) {
        // Prints the ids so a failing case can be told apart from the others.
        SCOPED_TRACE(testing::PrintToString(c.ids));
        EXPECT_EQ(tokenizer.decode(c.ids), c.expected);
    }
    // rawToken returns the stored piece as is, mark included, and nullopt for an id the vocabulary
    // lacks.
    EXPECT_EQ(tokenizer.rawToken(5), "\u2581");
    EXPECT_EQ(tokenizer.rawToken(99), std::nullopt);
    // The match is case-sensitive and made against the bracket-stripped tag pieces.
    EXPECT_EQ(tokenizer.langTagTokenId("en"), 3);
    EXPECT_EQ(tokenizer.langTagTokenId("EN"), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenId("bonjour"), std::nullopt) << "only tag ids are searched";
}

TEST(NemotronMultilingualTokenizerTest, StripsOnlyOneEnclosingPairOfBrackets) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<zh>", "zh"}, {"<en", "<en"}, {">", ">"}, {"<", "<"}, {"<>", ""}, {"", ""}, {"<<x>>", "<x>"},
        {"<\u00e9>", "\u00e9"}, {"<x>\u0301", "<x>\u0301"},  // the last character is ">" with an accent
    };
    // Brackets are removed only when both ends carry them, and only one pair, so "<<x>>" keeps its
    // inner pair.
    for (const auto& [input, expected] : cases) EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets(input), expected) << input;
}

NemotronMultilingualStreamingConfig configOf(const TempDir& dir, const std::string& json) {
    writeFile(dir / "metadata.json", json);
    return NemotronMultilingualStreamingConfig(dir / "metadata.json");
}

TEST(NemotronMultilingualStreamingConfigTest, ReadsKeysWithTheirDerivedFallbacks) {
    TempDir dir;
    // An empty object equals the defaults, so every key is optional.
    EXPECT_EQ(configOf(dir, "{}"), NemotronMultilingualStreamingConfig());
    // 17920 is the default 112 frames at 160 samples each.
    EXPECT_EQ(NemotronMultilingualStreamingConfig().chunkSamples(), 17920);

    // 56 frames give 560 ms and 8960 samples at 10 ms and 160 samples per frame; the total of 65
    // is the chunk plus nine, and with no vocab_size the blank stays at 13087.
    const auto short56 = configOf(dir, R"({"chunk_mel_frames": 56})");
    EXPECT_EQ(short56.chunkMs, 560);
    EXPECT_EQ(short56.totalMelFrames, 65);
    EXPECT_EQ(short56.chunkSamples(), 8960);
    EXPECT_EQ(short56.blankIdx, 13087);

    // Without an integer blank_idx, the blank index follows vocab_size; a string blank_idx is
    // ignored.
    EXPECT_EQ(configOf(dir, R"({"vocab_size": 1024})").blankIdx, 1024);
    EXPECT_EQ(configOf(dir, R"({"vocab_size": 1024, "blank_idx": 1023})").blankIdx, 1023);
    EXPECT_EQ(configOf(dir, R"({"vocab_size": 1024, "blank_idx": "7"})").blankIdx, 1024);
    EXPECT_EQ(configOf(dir, R"({"vocab_size": 1024.5})").blankIdx, 13087) << "a fraction is no integer";
    // 112 frames give 121 even with pre_encode_cache set, so that key does not enter this total.
    EXPECT_EQ(configOf(dir, R"({"pre_encode_cache": 16, "chunk_mel_frames": 112})").totalMelFrames, 121);
    // An integral float counts as an integer, unlike 1024.5 above.
    EXPECT_EQ(configOf(dir, R"({"encoder_dim": 512.0})").encoderDim, 512);

    // Duplicate tag ids collapse in the set, while one non-integer element discards the whole
    // array and keeps the default.
    const auto tags = configOf(dir, R"({"lang_tag_token_ids": [5, 5, 7], "cache_time_shape": [1, 2, 3, 4.5]})");
    EXPECT_EQ(tags.langTagTokenIds, (std::unordered_set<int64_t>{5, 7}));
    EXPECT_EQ(tags.cacheTimeShape, (std::vector<int64_t>{1, 24, 1024, 8}));
    EXPECT_TRUE(configOf(dir, R"({"lang_tag_token_ids": [5, "x"]})").langTagTokenIds.empty());
    // One bad value drops the whole dictionary back to the default {"auto": 101}.
    EXPECT_EQ(configOf(dir, R"({"prompt_dictionary": {"en": 1, "de": "2"}})").promptDictionary,
              (std::map<std::string, int64_t>{{"auto", 101}}));
    // A key holding a NUL is a key of its own, not the key before the NUL.
    EXPECT_EQ(configOf(dir, R"({"prompt_dictionary": {"en": 1, "en\u0000x": 2}})").promptDictionary,
              (std::map<std::string, int64_t>{{"en", 1}, {std::string("en\0x", 4), 2}}));

    try {
        configOf(dir, "[1, 2]");
        FAIL() << "a top-level array was accepted";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: Invalid multilingual metadata.json format");
    }
    EXPECT_ANY_THROW(configOf(dir, "{"));
    EXPECT_ANY_THROW(NemotronMultilingualStreamingConfig(dir / "missing.json"));
    // The derived chunk length of an absurd frame count would overflow.
    EXPECT_THROW(configOf(dir, R"({"chunk_mel_frames": 9223372036854775000})"), ASRError);
}

TEST(NemotronMultilingualStreamingConfigTest, FindsPromptsThroughNormalisedCodes) {
    NemotronMultilingualStreamingConfig config;
    config.promptDictionary = {{"en", 1}, {"pt-BR", 7}, {"zh_CN", 9}};
    const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
        {"zh_CN", 9}, {"zh-CN", 101}, {"pt_br", 7}, {"en-GB", 1}, {"EN", 1}, {"ja", 101}, {std::nullopt, 101},
        {"", 101},    {"-en", 1},
    };
    for (const auto& [code, id] : cases) EXPECT_EQ(config.promptId(code), id) << code.value_or("<none>");
    config.promptDictionary.clear();
    // With an empty dictionary every lookup returns the default id.
    EXPECT_EQ(config.promptId("en"), 101);
}

TEST(NemotronMultilingualStreamingConfigTest, ValidationRefusesValuesNoRecogniserCanUse) {
    EXPECT_NO_THROW(NemotronMultilingualStreamingConfig().validate());
    struct Case {
        const char* name;
        std::function<void(NemotronMultilingualStreamingConfig&)> spoil;
    };
    const std::vector<Case> cases = {
        {"chunk_mel_frames", [](auto& c) { c.chunkMelFrames = 0; }},
        {"chunk_mel_frames", [](auto& c) { c.chunkMelFrames = -112; }},
        {"mel_features", [](auto& c) { c.melFeatures = 0; }},
        {"total_mel_frames", [](auto& c) { c.totalMelFrames = -1; }},
        {"blank_idx", [](auto& c) { c.blankIdx = int64_t{1} << 40; }},
        {"default_prompt_id", [](auto& c) { c.defaultPromptId = int64_t{1} << 33; }},
        {"decoder_layers", [](auto& c) { c.decoderLayers = 0; }},
        {"cache_channel_shape", [](auto& c) { c.cacheChannelShape = {1, 0, 56, 1024}; }},
        {"cache_time_shape", [](auto& c) { c.cacheTimeShape = {1 << 20, 1 << 20, 1 << 20}; }},
        {"cache_time_shape", [](auto& c) { c.cacheTimeShape = {}; }},
    };
    // Each case spoils one field of a fresh default config and expects the error text to name that
    // key.
    for (const auto& c : cases) {
        NemotronMultilingualStreamingConfig config;
        // The time-shape product would be 2^60, and 2^33 lies outside the 32-bit range.
        c.spoil(config);
        try {
            config.validate();
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const ASRError& error) {
            EXPECT_NE(std::string(error.what()).find(c.name), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace vocalith
