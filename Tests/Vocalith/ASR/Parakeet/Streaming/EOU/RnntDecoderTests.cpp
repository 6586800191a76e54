/*
 * Drives RnntDecoder::decodeWithEOU with TinyEouModels and hand-built function models.
 * encoderOutput writes each FrameScript's first and second values into channels 0 and 1 of a {1,
 * 2, T} array at frame t. The tests check that decoding stops at a frame limit and takes at most
 * two symbols per frame. They also check that an end-of-utterance token ends the chunk while
 * keeping the accepted state, and that a failing or malformed call leaves lastToken and the hidden
 * state where the call began. They further confirm that only the decoder output's last time step
 * is used and that unsupported element types are read by value.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "Support/TempDir.hpp"
#include "TinyEouModels.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/RnntDecoderError.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using test::FrameScript;
using test::TinyEouModels;

constexpr int32_t eou = RnntDecoder::eouId;

ml::MultiArray encoderOutput(const std::vector<FrameScript>& frames) {
    const auto count = static_cast<int64_t>(frames.size());
    ml::MultiArray array({1, 2, count}, ml::DataType::float32);
    // Frame t carries the script's first value in channel 0 and its second in channel 1.
    for (int64_t t = 0; t < count; ++t) {
        array.setValue(std::vector<int64_t>{0, 0, t}, frames[t].first);
        array.setValue(std::vector<int64_t>{0, 1, t}, frames[t].second);
    }
    return array;
}

struct Decoder {
    // models is declared before decoder, so it is built first and its decoder and joint exist when
    // RnntDecoder is constructed from them.
    Decoder()
        : models(TinyEouModels(StreamingChunkSize::ms160).models(nullptr)),
          decoder(models.decoder, models.joint) {}
    StreamingEouAsrManager::Models models;
    RnntDecoder decoder;
};

TEST(RnntDecoderTests, DecodesFramesUpToTheValidLengthWithTwoSymbolsAtMost) {
    std::vector<FrameScript> frames;
    // Every frame scripts one token, 10 + t, followed by blank, so each frame emits exactly one
    // id.
    for (int32_t t = 0; t < 10; ++t) frames.push_back({10 + t, RnntDecoder::blankId});
    Decoder capped;
    // A limit of 4 stops after frames 0 to 3, and tokenFrames records the frame each id came from.
    auto result = capped.decoder.decodeWithEOU(encoderOutput(frames), 0, 0, 4);
    EXPECT_EQ(result.tokenIds, (std::vector<int64_t>{10, 11, 12, 13}));
    EXPECT_EQ(result.tokenFrames, (std::vector<int64_t>{0, 1, 2, 3}));
    Decoder all;
    EXPECT_EQ(all.decoder.decodeWithEOU(encoderOutput(frames), 0, 0, std::nullopt).tokenIds.size(), 10u);
    // A third argument of 12, past the ten frames, decodes nothing.
    EXPECT_TRUE(all.decoder.decodeWithEOU(encoderOutput(frames), 0, 12, std::nullopt).tokenIds.empty());

    // Two emissions share their frame; the frame's third step is never run (it would emit 5 again).
    Decoder two;
    // Frame 0 scripts 5 then 6, and frame 1 scripts 7. Both of frame 0's emissions carry frame 0.
    result = two.decoder.decodeWithEOU(encoderOutput({{5, 6}, {7}}), 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, (std::vector<int64_t>{5, 6, 7}));
    EXPECT_EQ(result.tokenFrames, (std::vector<int64_t>{0, 0, 1}));
    EXPECT_FALSE(result.eouDetected);
}

TEST(RnntDecoderTests, EndOfUtteranceStopsTheChunkAndKeepsTheAcceptedState) {
    Decoder d;
    // The end-of-utterance token after 5 on frame 0 stops the chunk, so frame 1's 6 is never
    // decoded and the token itself is not reported.
    auto result = d.decoder.decodeWithEOU(encoderOutput({{5, eou}, {6}}), 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, (std::vector<int64_t>{5}));
    EXPECT_TRUE(result.eouDetected);
    EXPECT_EQ(d.decoder.lastToken(), 5);
    EXPECT_EQ(d.decoder.hState().value(int64_t{0}), 1.0) << "one accepted step";
    // The next chunk continues from token 5: a frame saying 5 has nothing new (from a fresh state it would).
    EXPECT_TRUE(d.decoder.decodeWithEOU(encoderOutput({{5}}), 0, 0, std::nullopt).tokenIds.empty());
    // resetState returns lastToken to blank and zeroes the hidden state, after which the same
    // frame emits 5 again.
    d.decoder.resetState();
    EXPECT_EQ(d.decoder.lastToken(), RnntDecoder::blankId);
    EXPECT_EQ(d.decoder.hState().value(int64_t{0}), 0.0);
    EXPECT_EQ(d.decoder.decodeWithEOU(encoderOutput({{5}}), 0, 0, std::nullopt).tokenIds,
              (std::vector<int64_t>{5}));
}

TEST(RnntDecoderTests, AFailedCallLeavesTheStateWhereItBegan) {
    TinyEouModels tiny(StreamingChunkSize::ms160);
    const auto models = tiny.models(nullptr);
    RnntDecoder decoder(models.decoder, models.joint);
    decoder.decodeWithEOU(encoderOutput({{5}}), 0, 0, std::nullopt);
    // The poisoned model throws when it reaches id 7, which happens after 6 has already been
    // accepted on frame 0.
    tiny.poison(7, true);
    EXPECT_ANY_THROW(decoder.decodeWithEOU(encoderOutput({{6}, {7}}), 0, 0, std::nullopt));
    // The 6 accepted before the failure is undone: lastToken is still 5 and h still shows one
    // step.
    EXPECT_EQ(decoder.lastToken(), 5);
    EXPECT_EQ(decoder.hState().value(int64_t{0}), 1.0);
}

TEST(RnntDecoderTests, OnlyTheLastDecoderTimeStepReachesTheJoint) {
    // A decoder whose output has three time steps: garbage, garbage, then the real last token.
    ml::ModelDescription description;
    const auto f32 = ml::DataType::float32;
    description.inputs = {{"targets", ml::DataType::int32, {1, 1}, {}, {}},
                          {"target_length", ml::DataType::int32, {1}, {}, {}},
                          {"h_in", f32, {1, 1, 640}, {}, {}},
                          {"c_in", f32, {1, 1, 640}, {}, {}}};
    description.outputs = {{"decoder", f32, {1, 1, 3}, {}, {}},
                           {"h_out", f32, {1, 1, 640}, {}, {}},
                           {"c_out", f32, {1, 1, 640}, {}, {}}};
    const auto wide =
        ml::FunctionModel::make(description, [](const ml::FeatureProvider& in, ml::ModelState*) {
            ml::MultiArray decoded({1, 1, 3}, ml::DataType::float32);
            // The first two time steps hold 999, and only index 2 carries the target.
            decoded.setValue(int64_t{0}, 999);
            decoded.setValue(int64_t{1}, 999);
            decoded.setValue(int64_t{2}, in.multiArray("targets").value(int64_t{0}));
            return ml::FeatureProvider{
                {"decoder", decoded}, {"h_out", in.multiArray("h_in")}, {"c_out", in.multiArray("c_in")}};
        });
    const auto models = TinyEouModels(StreamingChunkSize::ms160).models(nullptr);
    RnntDecoder decoder(wide, models.joint);
    // Decoding still gives 5 then 6, as with a one-step decoder output.
    EXPECT_EQ(decoder.decodeWithEOU(encoderOutput({{5, 6}}), 0, 0, std::nullopt).tokenIds,
              (std::vector<int64_t>{5, 6}));

    // A decoder without its hidden-state output is refused by name.
    description.outputs = {{"decoder", f32, {1, 1, 1}, {}, {}}, {"c_out", f32, {1, 1, 640}, {}, {}}};
    const auto broken =
        ml::FunctionModel::make(description, [](const ml::FeatureProvider& in, ml::ModelState*) {
            ml::MultiArray decoded({1, 1, 1}, ml::DataType::float32);
            decoded.setValue(int64_t{0}, in.multiArray("targets").value(int64_t{0}));
            return ml::FeatureProvider{{"decoder", decoded}, {"c_out", in.multiArray("c_in")}};
        });
    RnntDecoder missing(broken, models.joint);
    try {
        missing.decodeWithEOU(encoderOutput({{5}}), 0, 0, std::nullopt);
        FAIL();
    } catch (const RnntDecoderError& error) {
        // The error names the missing output.
        EXPECT_EQ(error.description(), "RNNT decoder missing expected output: h_out");
    }
    // The failed first step leaves lastToken at blank.
    EXPECT_EQ(missing.lastToken(), RnntDecoder::blankId);
}

// A joint or decoder that answers with the wrong shape, type or value is refused with an error, and the
// decoder's state stays where the call began.
TEST(RnntDecoderTests, MalformedModelOutputsAreRefused) {
    const auto f32 = ml::DataType::float32;
    const auto i32 = ml::DataType::int32;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using Answer = std::function<ml::FeatureProvider(const ml::FeatureProvider&)>;
    // An empty description leaves all the shape and type checking to the decoder under test.
    const auto model = [](Answer answer) {
        ml::ModelDescription description;
        return ml::FunctionModel::make(description,
                                       [answer](const ml::FeatureProvider& in, ml::ModelState*) { return answer(in); });
    };
    // Fills every element of a new array with one value.
    const auto array = [](ml::Shape shape, ml::DataType type, double fill) {
        ml::MultiArray a(std::move(shape), type);
        for (int64_t i = 0; i < a.count(); ++i) a.setValue(i, fill);
        return a;
    };
    const auto goodDecoder = [&](const ml::FeatureProvider& in) {
        return ml::FeatureProvider{{"decoder", array({1, 1, 1}, f32, 0)},
                                   {"h_out", in.multiArray("h_in")},
                                   {"c_out", in.multiArray("c_in")}};
    };
    const auto token = [&](ml::Shape shape, ml::DataType type, double value) {
        return [=](const ml::FeatureProvider&) { return ml::FeatureProvider{{"token_id", array(shape, type, value)}}; };
    };
    struct Case {
        const char* name;
        Answer decoder;
        Answer joint;
        ml::MultiArray encoded;
    };
    const ml::MultiArray encoded = array({1, 2, 2}, f32, 0);
    const std::vector<Case> cases{
        {"NaN token", goodDecoder, token({1}, f32, nan), encoded},
        {"infinite token", goodDecoder, token({1}, f32, std::numeric_limits<double>::infinity()), encoded},
        {"token beyond 32 bits", goodDecoder, token({1}, f32, 1e12), encoded},
        {"empty token", goodDecoder, token({0}, i32, 0), encoded},
        {"no token", goodDecoder, [](const ml::FeatureProvider&) { return ml::FeatureProvider{}; }, encoded},
        {"decoder output of rank 2",
         [&](const ml::FeatureProvider& in) {
             return ml::FeatureProvider{
                 {"decoder", array({1, 1}, f32, 0)}, {"h_out", in.multiArray("h_in")}, {"c_out", in.multiArray("c_in")}};
         },
         token({1}, i32, 5), encoded},
        {"state of the wrong shape",
         [&](const ml::FeatureProvider& in) {
             return ml::FeatureProvider{
                 {"decoder", array({1, 1, 1}, f32, 0)}, {"h_out", array({1, 640}, f32, 0)}, {"c_out", in.multiArray("c_in")}};
         },
         token({1}, i32, 5), encoded},
        {"encoder output of rank 2", goodDecoder, token({1}, i32, 5), array({2, 2}, f32, 0)},
        {"empty encoder output batch", goodDecoder, token({1}, i32, 5), array({0, 2, 2}, f32, 0)},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh decoder, so the blank lastToken and zero h below show that
        // nothing was taken from the refused call.
        RnntDecoder decoder(model(c.decoder), model(c.joint));
        EXPECT_THROW(decoder.decodeWithEOU(c.encoded, 0, 0, std::nullopt), Error) << c.name;
        EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId) << c.name;
        EXPECT_EQ(decoder.hState().value(int64_t{0}), 0.0) << c.name;
    }
    // Other element types are read by value: a half-float encoder output and a float token decode.
    RnntDecoder decoder(model(goodDecoder), model(token({1, 1, 1}, f32, 5)));
    // A float16 encoder output of three channels and one frame, filled with NaN, is accepted. A
    // joint that always says 5 yields two 5s, the per-frame cap of two symbols.
    EXPECT_EQ(decoder.decodeWithEOU(array({1, 3, 1}, ml::DataType::float16, nan), 0, 0, std::nullopt).tokenIds,
              (std::vector<int64_t>{5, 5}));
}

}  // namespace
}  // namespace vocalith
