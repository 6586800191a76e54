/*
 * Checks the shared Chatterbox support code: exact error texts, the SplitMix64 generator's
 * sequence and derived draws, ChatterboxMLSupport's reading of strided float arrays, its seeding
 * of per-layer decode state, and the language and Nano capacity constants. Each test builds its
 * own inputs. decodeState makes a ModelState with kv_k_ and kv_v_ buffers per layer from a
 * FunctionModel whose prediction returns nothing. expectError turns a thrown ChatterboxError into
 * a value the tests can inspect.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoOutputCapacity.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

namespace vocalith {
namespace {

using platform::ml::DataType;
using platform::ml::MultiArray;

// Returns the ChatterboxError the call throws. If nothing is thrown, it records a failure and
// returns a placeholder so the caller's checks still run; exceptions of other types propagate.
template <class F>
ChatterboxError expectError(F&& call) {
    try {
        call();
    } catch (const ChatterboxError& error) {
        return error;
    }
    ADD_FAILURE() << "no ChatterboxError";
    return ChatterboxError::processingFailed("none");
}

TEST(ChatterboxErrorTest, DescriptionsReadExactly) {
    const struct {
        ChatterboxError error;
        ChatterboxError::Kind kind;
        std::string text;
    } cases[] = {
        {ChatterboxError::downloadFailed("x"), ChatterboxError::Kind::downloadFailed, "Chatterbox download failed: x"},
        {ChatterboxError::modelNotFound("y"), ChatterboxError::Kind::modelNotFound, "Chatterbox model not found: y"},
        {ChatterboxError::malformedAsset("z"), ChatterboxError::Kind::malformedAsset,
         "Chatterbox asset is malformed: z"},
        {ChatterboxError::unsupportedLanguage("ja"), ChatterboxError::Kind::unsupportedLanguage,
         "Chatterbox language 'ja' is not supported by the C++ frontend yet (needs language-specific text "
         "preprocessing). Supported: ar, da, de, el, en, es, fi, fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr"},
        {ChatterboxError::textTooLong(300, 221), ChatterboxError::Kind::textTooLong,
         "Text tokenizes to 300 BPE tokens but the usable budget is 221 (the prefill window minus the voice's "
         "conditioning); split the text"},
        {ChatterboxError::generationTooLong(520, 466), ChatterboxError::Kind::generationTooLong,
         "Generated 520 speech tokens but the usable budget is 466 \u2248 18.6 s of audio (the flow bucket minus "
         "the voice's prompt tokens); split the text or load ChatterboxNanoOutputCapacity.extended (Nano only)"},
        {ChatterboxError::processingFailed("w"), ChatterboxError::Kind::processingFailed,
         "Chatterbox synthesis failed: w"},
    };
    // Each error must give the same text from errorDescription and from what().
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
}

TEST(SplitMix64Test, FollowsThePublishedSequence) {
    SplitMix64 generator(0);
    EXPECT_EQ(generator.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(generator.next(), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(generator.next(), 0x06C45D188009454FULL);

    SplitMix64 unit(0);
    EXPECT_NEAR(unit.nextUnit(), 0.88331, 1e-5);
    // One unit draw from seed 0 takes one step, leaving the state equal to the step increment.
    EXPECT_EQ(unit.state, 0x9E3779B97F4A7C15ULL);

    // Same seed, same draws; every value of the unit draw stays in [0, 1).
    SplitMix64 a(42), b(42);
    for (int i = 0; i < 1000; ++i) {
        const double u = a.nextUnit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        ASSERT_EQ(u, b.nextUnit());
    }
}

TEST(SplitMix64Test, GaussianUsesTwoDrawsAndStaysFiniteAtZero) {
    SplitMix64 generator(7);
    SplitMix64 manual(7);
    const double u1 = manual.nextUnit();
    const double u2 = manual.nextUnit();
    // The first draw sets the radius sqrt(-2 ln u1) and the second the angle 2π u2. Only the
    // cosine is used, so each value costs two draws and none is carried over.
    EXPECT_DOUBLE_EQ(generator.nextGaussian(), std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1)));
    EXPECT_EQ(generator.state, manual.state);

    // A state whose next step yields 0 makes the radius draw exactly 0.
    SplitMix64 zero(0ULL - 0x9E3779B97F4A7C15ULL);
    SplitMix64 probe = zero;
    ASSERT_EQ(probe.next(), 0u);
    const double value = zero.nextGaussian();
    EXPECT_TRUE(std::isfinite(value));
    // The test accepts any magnitude up to the radius a u1 of 1e-12 would give, about 7.43.
    EXPECT_NEAR(std::abs(value), 0.0, std::sqrt(-2.0 * std::log(1e-12)) + 1e-9);
}

TEST(ChatterboxMLSupportTest, ReadsStridedRowsOfBothFloatTypes) {
    // Rows four apart: the gap after each row is skipped.
    std::vector<float> padded{1, 2, 3, -1, 4, 5, 6, -1};
    // With strides {4, 1}, row 1 starts at element 4, so the -1 padding entries are never read.
    const MultiArray rows = MultiArray::wrap(padded.data(), {2, 3}, DataType::float32, {4, 1});
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(rows), (std::vector<float>{1, 2, 3, 4, 5, 6}));

    // Outer dimensions transposed ([2, 2, 2] with strides [2, 4, 1]), half precision.
    std::vector<_Float16> halves{0, 1, 4, 5, 2, 3, 6, 7};
    // Element (i, j, k) sits at 2i + 4j + k. For example, (0, 1, 0) is stored at index 4, which
    // holds 2, so reading in logical order gives 0..7.
    const MultiArray swapped = MultiArray::wrap(halves.data(), {2, 2, 2}, DataType::float16, {2, 4, 1});
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(swapped), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));

    // A zero-sized array yields an empty vector, even in half precision.
    const MultiArray empty({0, 3}, DataType::float16);
    EXPECT_TRUE(ChatterboxMLSupport::floatBuffer(empty).empty());
}

TEST(ChatterboxMLSupportTest, RejectsLayoutsAndTypesItCannotRead) {
    std::vector<float> values(6);
    std::vector<int32_t> ints(6);
    const struct {
        MultiArray array;
        std::string message;
    } cases[] = {
        {MultiArray::wrap(values.data(), {2, 3}, DataType::float32, {1, 2}),
         "Chatterbox synthesis failed: innermost stride [1, 2] unsupported"},
        {MultiArray::wrap(values.data(), {}, DataType::float32, {}),
         "Chatterbox synthesis failed: innermost stride [] unsupported"},
        {MultiArray::wrap(ints.data(), {2, 3}, DataType::int32, {3, 1}),
         "Chatterbox synthesis failed: unexpected MLMultiArray dataType 131104"},
        {MultiArray({0, 3}, DataType::int32), "Chatterbox synthesis failed: unexpected MLMultiArray dataType 131104"},
    };
    // Every rejection is a processingFailed error with the exact text. The data type is reported
    // as its raw number, and the type check fires even for an empty int32 array.
    for (const auto& c : cases) {
        const ChatterboxError error = expectError([&] { ChatterboxMLSupport::floatBuffer(c.array); });
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::processingFailed);
        EXPECT_EQ(error.errorDescription(), c.message);
    }
}

// Builds a state with one kv_k_ and one kv_v_ buffer per layer, each holding perLayer elements of
// type; the model's prediction is never run.
platform::ml::ModelState decodeState(int64_t layers, int64_t perLayer, DataType type = DataType::float16) {
    platform::ml::ModelDescription description;
    for (int64_t layer = 0; layer < layers; ++layer) {
        for (const char* prefix : {"kv_k_", "kv_v_"}) {
            platform::ml::FeatureDescription buffer;
            buffer.name = prefix + std::to_string(layer);
            buffer.dataType = type;
            buffer.shape = {perLayer};
            description.states.push_back(buffer);
        }
    }
    const auto model = platform::ml::FunctionModel::make(description, [](const auto&, auto*) {
        return platform::ml::FeatureProvider{};
    });
    return model->makeState();
}

TEST(ChatterboxMLSupportTest, SeedsEachLayerFromItsBlock) {
    platform::ml::ModelState state = decodeState(3, 4);
    MultiArray k({3, 4}, DataType::float32);
    MultiArray v({3, 4}, DataType::float16);
    for (int64_t i = 0; i < 12; ++i) {
        k.setValue(i, static_cast<double>(i));
        v.setValue(i, -0.5 * static_cast<double>(i));
    }
    // Layer n receives row n of k and row n of v, elements n × 4 to n × 4 + 3; k is single
    // precision and v half, and both are accepted.
    ChatterboxMLSupport::seedState(state, k, v, 3, 4);
    for (int64_t layer = 0; layer < 3; ++layer) {
        const std::vector<float> keys = state.array("kv_k_" + std::to_string(layer)).toFloats();
        const std::vector<float> vals = state.array("kv_v_" + std::to_string(layer)).toFloats();
        for (int64_t i = 0; i < 4; ++i) {
            EXPECT_EQ(keys[i], static_cast<float>(layer * 4 + i));
            EXPECT_EQ(vals[i], -0.5f * static_cast<float>(layer * 4 + i));
        }
    }
}

TEST(ChatterboxMLSupportTest, RefusesSizesThatWouldOverrunAndLeavesTheStateAlone) {
    MultiArray k({3, 4}, DataType::float32);
    // k's first value is 9, so a state that still reads 0 shows nothing was written.
    k.setValue(0, 9.0);
    {
        platform::ml::ModelState state = decodeState(3, 4);
        // Two rows of v for three layers; the error comes before layer 0 is written.
        MultiArray shortV({2, 4}, DataType::float32);
        const auto error = expectError([&] { ChatterboxMLSupport::seedState(state, k, shortV, 3, 4); });
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::processingFailed);
        EXPECT_EQ(state.array("kv_k_0").toFloats()[0], 0.0f);
    }
    {
        // Buffers of 2 are too small for rows of 4, and the error names kv_k_0.
        platform::ml::ModelState state = decodeState(3, 2);
        const auto error = expectError([&] { ChatterboxMLSupport::seedState(state, k, k, 3, 4); });
        EXPECT_NE(error.errorDescription().find("kv_k_0"), std::string::npos) << error.errorDescription();
        EXPECT_EQ(state.array("kv_k_0").toFloats()[0], 0.0f);
    }
    {
        // Single-precision state buffers are refused as well.
        platform::ml::ModelState state = decodeState(3, 4, DataType::float32);
        expectError([&] { ChatterboxMLSupport::seedState(state, k, k, 3, 4); });
    }
}

TEST(ChatterboxConstantsTest, LanguageSetsAndNanoCapacity) {
    EXPECT_EQ(ChatterboxConstants::supportedLanguages().size(), 18u);
    for (const std::string& code : ChatterboxConstants::unsupportedLanguages())
        EXPECT_FALSE(ChatterboxConstants::supportedLanguages().contains(code)) << code;
    EXPECT_TRUE(ChatterboxConstants::supportedLanguages().contains(ChatterboxConstants::defaultLanguage));

    const auto standard = ChatterboxNanoOutputCapacity::standard;
    const auto extended = ChatterboxNanoOutputCapacity::extended;
    EXPECT_EQ(standard.flowTokenBucket(), ChatterboxNanoConstants::flowTokenBucket);
    EXPECT_EQ(standard.melFrameBucket(), ChatterboxNanoConstants::melFrameBucket);
    EXPECT_EQ(extended.flowTokenBucket(), 1000);
    EXPECT_EQ(extended.melFrameBucket(), 2000);
    // Consistent with 500 - 150 - 3 = 347 under the standard bucket and 1000 - 150 - 3 = 847 under
    // the extended one.
    EXPECT_EQ(standard.generationBudget(150), 347);
    EXPECT_EQ(extended.generationBudget(150), 847);
    // 497 prompt tokens use up the whole budget, and 600 would go past it; the result is clamped
    // to 0 rather than going negative.
    EXPECT_EQ(standard.generationBudget(497), 0);
    EXPECT_EQ(standard.generationBudget(600), 0);
    EXPECT_EQ(ChatterboxNanoOutputCapacity::fromRawValue("extended"), extended);
    // Raw values are matched case-sensitively, and an unknown one gives an empty result.
    EXPECT_FALSE(ChatterboxNanoOutputCapacity::fromRawValue("Extended"));
}

}  // namespace
}  // namespace vocalith
