/*
 * Tests the fixed Supertonic3 types: the language list, the error messages, the tts.json config
 * decoder, voice and estimator names, and the voice style loader. The config and style decoders
 * are fed well-formed files and then damaged or hostile ones, and each failure is checked by its
 * error kind through supertonic3test::failure, which returns the thrown kind and text. Style files
 * come from styleJson, which encodes a Supertonic3VoiceStyleData with known values, and are
 * written to a TempDir before Supertonic3VoiceStyle::load reads them back, so values can be
 * checked at exact flattened positions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Supertonic3TestSupport.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3Config.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VectorEstimator.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3Voice.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VoiceStyle.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VoiceStyleData.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {
namespace {

using quillet::test::TempDir;
using quillet::test::writeFile;
using Kind = Supertonic3Error::Kind;


// Language codes match exactly: "na" is listed, "EN" is not the same as "en", and "zh" is neither
// available nor treated as CJK. The unsupportedLanguage message lists the codes in their fixed
// order.
TEST(Supertonic3Constants, LanguagesAreExactAndListedInOrder) {
    EXPECT_TRUE(Supertonic3Constants::isAvailable("na"));
    EXPECT_FALSE(Supertonic3Constants::isAvailable("zh"));
    EXPECT_FALSE(Supertonic3Constants::isAvailable("EN"));
    EXPECT_TRUE(Supertonic3Constants::isCjk("ko"));
    EXPECT_FALSE(Supertonic3Constants::isCjk("zh"));
    EXPECT_EQ(Supertonic3Error::unsupportedLanguage("xx").description(),
              "Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, "
              "hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na");
}

// Each factory's exact text, written out in full, so any change to a message shows up here.
TEST(Supertonic3Error, Messages) {
    const std::vector<std::pair<Supertonic3Error, std::string>> cases = {
        {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"), "Supertonic3 model file not found: Vocoder.mlmodelc"},
        {Supertonic3Error::corruptedModel("A", "bad"), "Supertonic3 model appears corrupted: A (bad)"},
        {Supertonic3Error::downloadFailed("x"), "Supertonic3 download failed: x"},
        {Supertonic3Error::voiceStyleLoadFailed("/p", "e"), "Supertonic3 voice style load failed at /p: e"},
        {Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {1, 8, 15}),
         "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 8, 15]"},
        {Supertonic3Error::unicodeIndexerLoadFailed("t"), "Supertonic3 unicode_indexer.json load failed: t"},
        {Supertonic3Error::configLoadFailed("t"), "Supertonic3 tts.json load failed: t"},
        {Supertonic3Error::textTooLong(140, 128), "Supertonic3 input chunk has 140 chars; max chunk length is 128."},
        {Supertonic3Error::inferenceFailed("vocoder", "boom"), "Supertonic3 vocoder inference failed: boom"},
        {Supertonic3Error::invalidTensorShape("tensor", "[1]", "len=2"),
         "Supertonic3 tensor tensor shape mismatch: expected [1], got len=2"},
        {Supertonic3Error::notInitialized(), "Supertonic3 manager has not been initialized. Call initialize() first."},
        {Supertonic3Error::emptyText(), "Supertonic3 received empty text after normalization."},
        {Supertonic3Error::unsupportedCharacter(0x2248),
         "Supertonic3 has no model id for the character U+2248 (unicode_indexer.json)"},
    };
    for (const auto& [error, text] : cases) {
        // what() must return the same text as description(), compared as C strings.
        EXPECT_EQ(error.description(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

// The first document carries extra keys ("extra", "x") that decode ignores.
TEST(Supertonic3Config, DecodesRequiresEveryMemberAndRefusesNonPositiveGeometry) {
    const auto config = Supertonic3Config::decode(
        R"({"ae":{"sample_rate":22050,"base_chunk_size":256,"extra":1},"ttl":{"chunk_compress_factor":4,"latent_dim":8},"x":[]})");
    EXPECT_EQ(config.ae.sampleRate, 22050);
    EXPECT_EQ(config.ae.baseChunkSize, 256);
    EXPECT_EQ(config.ttl.chunkCompressFactor, 4);
    EXPECT_EQ(config.ttl.latentDim, 8);
    // Encoding and decoding again must give back an equal config.
    EXPECT_EQ(Supertonic3Config::decode(config.encode()), config);
    // 384000 Hz is accepted while 384001 below is refused, so 384000 is the highest allowed sample
    // rate.
    EXPECT_EQ(Supertonic3Config::decode(
                  R"({"ae":{"sample_rate":384000,"base_chunk_size":1},"ttl":{"chunk_compress_factor":1,"latent_dim":1}})")
                  .ae.sampleRate,
              384000);
    // Default geometry is 44100 Hz with chunks of 512, compress factor 6 and latent width 24.
    EXPECT_EQ(Supertonic3Config::defaults(), (Supertonic3Config{{44100, 512}, {6, 24}}));

    // Bad documents, in order: a missing member, a string number, a fractional number, zero, a
    // negative value, the largest int64 as a chunk size, two oversized sample rates, an array at
    // the top level, and truncated JSON.
    for (const char* bad : {
             R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6}})",
             R"({"ae":{"sample_rate":"44100","base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":44100.5,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":44100,"base_chunk_size":0},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":-6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":0,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":44100,"base_chunk_size":9223372036854775807},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             // Every buffer of a synthesis is seconds times this rate: 2^31 - 1 Hz made the default 50 ms
             // between chunks a 430 MB buffer, and a silence of one second 8.6 GB.
             R"({"ae":{"sample_rate":2147483647,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"({"ae":{"sample_rate":384001,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
             R"([1])", R"({"ae":)"}) {
        // Every bad document must raise configLoadFailed, whatever the cause.
        EXPECT_EQ(supertonic3test::failure([&] { Supertonic3Config::decode(bad); }).first, Kind::configLoadFailed) << bad;
    }
}

// fromName accepts the lowercase name while fromRawValue takes only the raw form ("M5", "F1");
// "F6" is refused by both.
TEST(Supertonic3Voice, NamesFilesAndVariants) {
    EXPECT_EQ(Supertonic3Voice::fromName("m3"), Supertonic3Voice(Supertonic3Voice::Kind::m3));
    EXPECT_FALSE(Supertonic3Voice::fromRawValue("m3"));
    EXPECT_FALSE(Supertonic3Voice::fromRawValue("F6"));
    EXPECT_FALSE(Supertonic3Voice::fromName("F6"));
    EXPECT_EQ(Supertonic3Voice(Supertonic3Voice::Kind::m5).fileName(), "voice_styles/M5.json");
    EXPECT_EQ(Supertonic3Voice::defaults().rawValue(), "M1");
    std::string all;
    for (const auto& voice : Supertonic3Voice::allCases()) all += voice.rawValue();
    // allCases lists the five F voices, then the five M voices, each in numeric order.
    EXPECT_EQ(all, "F1F2F3F4F5M1M2M3M4M5");

    using Q = Supertonic3Quantization::Kind;
    EXPECT_EQ(Supertonic3VectorEstimator::dynamic(Q::int6).downloadVariant(), "dyn-int6");
    EXPECT_EQ(Supertonic3VectorEstimator::aneBucketed(Q::int8).downloadVariant(), "ane-int8");
    // The fp16 dynamic estimator has no download variant; the quantized ones name their layout and
    // quantization.
    EXPECT_EQ(Supertonic3VectorEstimator::fp16Dynamic().downloadVariant(), std::nullopt);
    EXPECT_NE(Supertonic3VectorEstimator::dynamic(Q::int4), Supertonic3VectorEstimator::aneBucketed(Q::int4));
    EXPECT_EQ(Supertonic3VectorEstimator::defaults(), Supertonic3VectorEstimator::aneBucketed(Q::int4));
    EXPECT_EQ(Supertonic3Quantization::fromRawValue("int6"), Supertonic3Quantization(Q::int6));
    EXPECT_FALSE(Supertonic3Quantization::fromRawValue("INT6"));
}

// A style file whose components hold `ttlRows` rows of 256 and `dpRows` rows of 16 values, (row + column)/1000.
std::string styleJson(std::vector<int64_t> ttlDims, std::vector<int64_t> dpDims, int ttlRows = 50, int dpRows = 8) {
    // Builds one component as a single batch (data[0]) of rows, each value (row + column) / 1000;
    // dims are written as given, so they can disagree with the data.
    auto component = [](int rows, int width, const std::vector<int64_t>& dims) {
        Supertonic3VoiceStyleData::Component c;
        c.dims = dims;
        c.type = "float32";
        c.data.emplace_back();
        for (int r = 0; r < rows; ++r) {
            auto& row = c.data[0].emplace_back();
            for (int k = 0; k < width; ++k) row.push_back(float(r + k) / 1000.0f);
        }
        return c;
    };
    // The ttl component comes first and the dp component second, matching the order of the
    // aggregate.
    return Supertonic3VoiceStyleData{component(ttlRows, 256, ttlDims), component(dpRows, 16, dpDims)}.encode();
}

TEST(Supertonic3VoiceStyle, LoadsFlattensAndChecksShapes) {
    TempDir temp;
    const auto file = temp / "voice_styles" / "M1.json";
    writeFile(file, styleJson({1, 50, 256}, {1, 8, 16}));
    // The style takes its name from the file's stem.
    const auto style = Supertonic3VoiceStyle::load(file);
    EXPECT_EQ(style.name, "M1");
    ASSERT_EQ(style.ttlValues.size(), 50u * 256u);
    ASSERT_EQ(style.dpValues.size(), 8u * 16u);
    EXPECT_FLOAT_EQ(style.ttlValues[256 * 3 + 5], 0.008f);  // row-major: [0][3][5]
    // Row 7, column 15 of the dp component: (7 + 15) / 1000 = 0.022.
    EXPECT_FLOAT_EQ(style.dpValues[16 * 7 + 15], 0.022f);
    EXPECT_EQ(style.ttlDims, (std::vector<int64_t>{1, 50, 256}));

    // Fewer values than the dims announce still load; the synthesizer rejects them later.
    writeFile(file, styleJson({1, 50, 256}, {1, 8, 16}, 3, 8));
    // Three ttl rows of 256 give 768 values; the loader does not check the count against dims.
    EXPECT_EQ(Supertonic3VoiceStyle::load(file).ttlValues.size(), 3u * 256u);

    // A dp shape of [1, 8, 15] is refused with the expected [1, 8, 16] and the shape found.
    writeFile(file, styleJson({1, 50, 256}, {1, 8, 15}));
    auto error = supertonic3test::failure([&] { Supertonic3VoiceStyle::load(file); });
    EXPECT_EQ(error.first, Kind::voiceStyleShapeMismatch);
    EXPECT_EQ(error.second, "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 8, 15]");
    writeFile(file, styleJson({2, 50, 256}, {1, 8, 15}));
    // With both components misshaped, the error names style_ttl.
    EXPECT_NE(supertonic3test::failure([&] { Supertonic3VoiceStyle::load(file); }).second.find("style_ttl"), std::string::npos);

    // Bad files: no style_dp, a text value, a value too large for a float, and text that is not
    // JSON.
    for (const std::string& bad : {std::string(R"({"style_ttl":{"data":[],"dims":[1,50,256],"type":"f"}})"),
                                  std::string(R"({"style_ttl":{"data":[[["a"]]],"dims":[1,50,256],"type":"f"},"style_dp":{"data":[],"dims":[1,8,16],"type":"f"}})"),
                                  std::string(R"({"style_ttl":{"data":[[[1e300]]],"dims":[1,50,256],"type":"f"},"style_dp":{"data":[],"dims":[1,8,16],"type":"f"}})"),
                                  std::string("not json")}) {
        writeFile(file, bad);
        error = supertonic3test::failure([&] { Supertonic3VoiceStyle::load(file); });
        EXPECT_EQ(error.first, Kind::voiceStyleLoadFailed) << bad;
        // rfind with position 0 checks a prefix: the message must start with the path and "decode:
        // ".
        EXPECT_EQ(error.second.rfind("Supertonic3 voice style load failed at " + file.string() + ": decode: ", 0), 0u)
            << error.second;
    }
    // A missing file fails with the same kind as a malformed one.
    EXPECT_EQ(supertonic3test::failure([&] { Supertonic3VoiceStyle::load(temp / "absent.json"); }).first, Kind::voiceStyleLoadFailed);
}

// Files a hub or a damaged cache may hold: nesting deep enough to exhaust a recursive reader, numbers
// no JSON number type holds, and shapes whose product overflows.
TEST(Supertonic3VoiceStyle, HostileJsonIsRefused) {
    // 200000 nested brackets, and a number one above the largest 64-bit unsigned value.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string huge = "18446744073709551616";
    const std::string style = R"({"style_ttl":{"data":[[[0]]],"dims":DIMS,"type":"f"},"style_dp":{"data":[],"dims":[1,8,16],"type":"f"}})";
    auto withDims = [&](const std::string& dims) { return std::string(style).replace(style.find("DIMS"), 4, dims); };
    TempDir temp;
    const auto file = temp / "M1.json";
    // Dims of 1e400 go past a double; three dims of 2^32 multiply to 2^96, past any 64-bit count;
    // 50.0 is not an integer.
    for (const std::string& bad : {deep, withDims(deep), withDims("[1," + huge + ",256]"), withDims("[1,1e400,256]"),
                                   withDims("[4294967296,4294967296,4294967296]"), withDims("[1,50.0,256]")}) {
        writeFile(file, bad);
        const auto kind = supertonic3test::failure([&] { Supertonic3VoiceStyle::load(file); }).first;
        // Either kind is accepted, since some of these fail while parsing and others fail while
        // the shape is checked.
        EXPECT_TRUE(kind == Kind::voiceStyleLoadFailed || kind == Kind::voiceStyleShapeMismatch) << bad.substr(0, 80);
    }
    // The config decoder gets the same deep nesting, at the top level and inside "ae", and the
    // same oversized number as a sample rate.
    for (const std::string& bad : {deep, R"({"ae":)" + deep + "}",
                                   R"({"ae":{"sample_rate":)" + huge +
                                       R"(,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})"})
        EXPECT_EQ(supertonic3test::failure([&] { Supertonic3Config::decode(bad); }).first, Kind::configLoadFailed);
}

}  // namespace
}  // namespace vocalith
