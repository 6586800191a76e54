/*
 * Checks the decoder state, the duration-bin mapping, the V2 configuration adapter and the encoder
 * frame view. A fresh state holds zeroed [layers, 1, 640] hidden and cell arrays and empty
 * optionals. `copyOf` gives it arrays of its own, while a plain copy shares them. `update` adopts
 * only the outputs a network returned. The frame view reads frames laid out on either axis, and
 * each bad input must raise an `ASRError` whose message matches exactly.
 */
#include <gtest/gtest.h>

#include "ScriptedTdtModels.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"

using namespace vocalith;
using platform::ml::DataType;
using platform::ml::MultiArray;
using platform::ml::Shape;

TEST(TdtDecoderStateTests, FreshStateAndDeepCopy) {
    TdtDecoderState state(2);
    EXPECT_EQ(state.hiddenState.shape(), (Shape{2, 1, 640}));
    EXPECT_EQ(state.cellState.shape(), (Shape{2, 1, 640}));
    for (float v : state.hiddenState.toFloats()) ASSERT_EQ(v, 0);
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

    state.hiddenState.setValue(5, 1.5);
    state.lastToken = 42;
    state.timeJump = 3;
    state.predictorOutput = MultiArray({1, 640, 1}, DataType::float32);
    // `copyOf` keeps the carried token and time jump but drops the cached predictor output.
    TdtDecoderState copy = TdtDecoderState::copyOf(state);
    EXPECT_EQ(copy.lastToken, 42);
    EXPECT_EQ(copy.timeJump, 3);
    EXPECT_FALSE(copy.predictorOutput);
    EXPECT_EQ(copy.hiddenState.toFloats(), state.hiddenState.toFloats());
    // Writing into the copy must leave the original at 1.5 and 0, which proves the hidden and cell
    // arrays were duplicated rather than shared.
    copy.hiddenState.setValue(5, 9);
    copy.cellState.setValue(0, 9);
    EXPECT_EQ(state.hiddenState.value(5), 1.5);
    EXPECT_EQ(state.cellState.value(0), 0);

    // A plain copy shares the arrays.
    TdtDecoderState shared = state;
    shared.hiddenState.setValue(5, 7);
    EXPECT_EQ(state.hiddenState.value(5), 7);
}

TEST(TdtDecoderStateTests, AllocationFailureIsThrownNotFatal) {
    // A negative layer count and a 2^40-layer request must both surface as exceptions rather than
    // terminating the process.
    EXPECT_THROW(TdtDecoderState::make(-1), std::exception);
    EXPECT_ANY_THROW(TdtDecoderState(int64_t(1) << 40));
}

TEST(TdtDecoderStateTests, UpdateTakesOnlyTheOutputsPresent) {
    TdtDecoderState state(1);
    const MultiArray originalCell = state.cellState;
    const MultiArray newHidden({1, 1, 640}, DataType::float32);
    // Only `h_out` is provided, so the hidden state becomes that very array (no copy) and the cell
    // state stays the array it was.
    state.update(platform::ml::FeatureProvider{{"h_out", newHidden}});
    EXPECT_TRUE(state.hiddenState.isSameArray(newHidden));
    EXPECT_TRUE(state.cellState.isSameArray(originalCell));
}

TEST(TdtDecoderStateTests, DurationBinsAndV2Adapter) {
    const std::vector<int64_t> bins = TdtConfig::defaults().durationBins;
    // Index 4 is accepted and 5 is not, so the default table has exactly five bins, and the bin at
    // index 4 is 4.
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, bins), 4);
    for (int64_t bad : {5, -1}) {
        try {
            TdtDurationMapping::mapDurationBin(bad, bins);
            ADD_FAILURE();
        } catch (const ASRError& error) {
            EXPECT_EQ(error.message(), "Duration bin index out of range: " + std::to_string(bad));
        }
    }
    TdtConfig custom;
    custom.maxSymbolsPerStep = 3;
    custom.maxTokensPerChunk = 99;
    custom.durationBins = {0, 2};
    // `custom` never set a blank id, so the adapter supplies 1024 and keeps every other field as
    // given, together with the hidden size of 512.
    const TdtDecoderV2 adapted(ASRConfig(16000, custom, 512));
    EXPECT_EQ(adapted.config.tdtConfig.blankId, 1024);
    EXPECT_EQ(adapted.config.tdtConfig.durationBins, custom.durationBins);
    EXPECT_EQ(adapted.config.tdtConfig.maxSymbolsPerStep, 3);
    EXPECT_EQ(adapted.config.tdtConfig.maxTokensPerChunk, 99);
    EXPECT_EQ(adapted.config.encoderHiddenSize, 512);
    custom.blankId = 1024;
    // A config that already carries blank 1024 passes through the adapter unchanged.
    const ASRConfig given(16000, custom, 512, 2);
    EXPECT_EQ(TdtDecoderV2(given).config, given);
}

TEST(EncoderFrameViewTests, ReadsFramesOnEitherAxis) {
    // With a hidden size of 4 and 6 frames, the first array is [1, 4, 6] and the second is [1, 6,
    // 4]. The view finds the time axis at 2 or 1 accordingly.
    const MultiArray hiddenFirst = scripted::ScriptedTdtModels::encoderOutput(4, 6);
    const MultiArray framesFirst = scripted::ScriptedTdtModels::encoderOutput(4, 6, true);
    const EncoderFrameView a(hiddenFirst, 6, 4);
    const EncoderFrameView b(framesFirst, 6, 4);
    EXPECT_EQ(a.timeAxis, 2);
    EXPECT_EQ(b.timeAxis, 1);
    for (int64_t t = 0; t < 6; ++t) {
        float strided[8] = {};
        float dense[4] = {};
        // With a stride of 2, hidden element h lands at `strided[h * 2]`, so four values need an
        // eight-slot buffer. With a stride of 1 they are packed densely.
        a.copyFrame(t, strided, 2);
        b.copyFrame(t, dense, 1);
        for (int64_t h = 0; h < 4; ++h) {
            const int64_t index[3]{0, h, t};
            EXPECT_EQ(strided[h * 2], hiddenFirst.value(index));
            EXPECT_EQ(dense[h], strided[h * 2]);
        }
    }
    // The valid count of 3 bounds reads even though the array holds 6 frames, so frame 3 is
    // rejected.
    const EncoderFrameView limited(hiddenFirst, 3, 4);
    EXPECT_EQ(limited.count, 3);
    float sink[4];
    try {
        limited.copyFrame(3, sink, 1);
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Encoder frame index out of range: 3");
    }
}

TEST(EncoderFrameViewTests, RejectsUnreadableOutputs) {
    // The cases are rank 2, batch 2, hidden size 512 against an expected 4, zero valid frames, and
    // float16 data, in that order.
    const std::tuple<MultiArray, int64_t, std::string> cases[]{
        {MultiArray({1, 188}, DataType::float32), 188, "Invalid encoder output shape: [1, 188]"},
        {MultiArray({2, 4, 5}, DataType::float32), 5, "Unsupported batch dimension: 2"},
        {MultiArray({1, 512, 188}, DataType::float32), 188, "Encoder hidden size mismatch: [1, 512, 188], expected 4"},
        {MultiArray({1, 4, 5}, DataType::float32), 0, "Encoder output has no frames"},
        {MultiArray({1, 4, 5}, DataType::float16), 5, "Unsupported encoder output type: float16"},
    };
    for (const auto& [array, valid, message] : cases) {
        try {
            EncoderFrameView(array, valid, 4);
            ADD_FAILURE() << message;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.message(), message);
        }
    }
}
