/*
 * Exercises UnifiedRnntDecoder on encoder outputs whose channel 0 carries one token per frame,
 * using the tiny models or scripted joints. Decoding a frame range reports each emission with its
 * frame shifted by the given offset. It keeps the last token and hidden state, so two adjacent
 * ranges decode like one, and reset returns it to blank 1024. A frame stops after ten non-blank
 * symbols. Any failure, whether a missing output, a throwing model or an out-of-range request,
 * leaves the state as it was before the call.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "TinyUnifiedModels.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using Emission = UnifiedRnntDecoder::Emission;

// Encoder output [1, 2, frames] carrying `tokens[t]` on frame t (0 for none), as the stand-in encoder makes
// it.
ml::MultiArray encoderOutput(const std::vector<int>& tokens) {
    const auto frames = static_cast<int64_t>(tokens.size());
    ml::MultiArray encoded({1, 2, frames}, ml::DataType::float32);
    // Only channel 0 is set; channel 1 stays zero.
    for (int64_t t = 0; t < frames; ++t) encoded.setValue(std::vector<int64_t>{0, 0, t}, tokens[t]);
    return encoded;
}

// A joint built from a function of (frame token, decoder's last token, decoder run count) to the outputs.
std::shared_ptr<ml::Model> scriptedJoint(std::function<ml::FeatureProvider(int, int)> answer) {
    ml::ModelDescription description;
    description.inputs = {{"encoder_step", ml::DataType::float32, {1, 2, 1}, {}, {}},
                          {"decoder_step", ml::DataType::float32, {1, 1, 1}, {}, {}}};
    return ml::FunctionModel::make(description, [answer](const ml::FeatureProvider& in, ml::ModelState*) {
        // Element 0 of encoder_step is the frame's token from channel 0; the lambdas below treat
        // element 0 of decoder_step as the last token.
        return answer(static_cast<int>(in.multiArray("encoder_step").value(int64_t{0})),
                      static_cast<int>(in.multiArray("decoder_step").value(int64_t{0})));
    });
}

ml::MultiArray int32Value(int32_t value) {
    ml::MultiArray array({1}, ml::DataType::int32);
    *array.data<int32_t>() = value;
    return array;
}

// Members initialise in declaration order: `models` needs `dir` and `tiny`, and `decoder` needs
// `models`, so reordering them would use unbuilt members.
struct Fixture {
    quillet::test::TempDir dir;
    test::TinyUnifiedModels tiny{122880};
    UnifiedModels models = tiny.models(dir);
    UnifiedRnntDecoder decoder{models.decoder, models.jointDecision, test::unifiedConfig(13, 13)};
};

TEST(UnifiedRnntDecoderTests, EmitsGlobalFramesAndCarriesStateAcrossAdjacentRanges) {
    // Tokens sit on frames 1, 4, 13, 15 and 25; with offset 8 they are reported at 9, 12, 21, 23
    // and 33, and the tiny joint gives probability 0.5 + token/100, e.g. 0.54 for token 4.
    const std::vector<int> script{0, 3, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0,
                                  5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4};
    const ml::MultiArray encoded = encoderOutput(script);
    Fixture whole;
    const auto once = whole.decoder.decode(encoded, 0, 26, 8);
    const auto p = [](int token) { return 0.5f + static_cast<float>(token) / 100.0f; };
    EXPECT_EQ(once, (std::vector<Emission>{
                        {3, 9, p(3)}, {2, 12, p(2)}, {5, 21, p(5)}, {1, 23, p(1)}, {4, 33, p(4)}}));
    EXPECT_EQ(whole.decoder.lastToken(), 4);

    Fixture split;
    // Splitting at 13 puts token 5 first in the second half, so the match shows the last token and
    // hidden state carried over.
    auto parts = split.decoder.decode(encoded, 0, 13, 8);
    const auto rest = split.decoder.decode(encoded, 13, 26, 8);
    parts.insert(parts.end(), rest.begin(), rest.end());
    EXPECT_EQ(parts, once);
    EXPECT_EQ(split.decoder.hState().toFloats(), whole.decoder.hState().toFloats());

    whole.decoder.reset();
    EXPECT_EQ(whole.decoder.lastToken(), 1024);
    EXPECT_EQ(whole.decoder.decode(encoded, 0, 26, 8), once) << "a reset decoder starts from blank again";

    // An empty range emits nothing and leaves the state as it was.
    const auto h = whole.decoder.hState().toFloats();
    EXPECT_TRUE(whole.decoder.decode(encoded, 5, 5, 0).empty());
    EXPECT_EQ(whole.decoder.lastToken(), 4);
    EXPECT_EQ(whole.decoder.hState().toFloats(), h);
}

TEST(UnifiedRnntDecoderTests, AFrameEndsAfterTenSymbolsWithoutBlank) {
    Fixture f;
    // Frame token 9 means "never blank": each call answers a token different from the last one.
    const auto joint = scriptedJoint([](int frame, int last) {
        // Alternating 7 and 8 never repeats the last token and never gives blank 1024, so only the
        // ten-symbol cap ends frames 0 and 2; frame 1's token 0 answers blank at once.
        const int32_t token = frame == 9 ? (last == 7 ? 8 : 7) : 1024;
        return ml::FeatureProvider{{"token_id", int32Value(token)}};
    });
    UnifiedRnntDecoder decoder(f.models.decoder, joint, test::unifiedConfig(13, 13));
    const auto emissions = decoder.decode(encoderOutput({9, 0, 9}), 0, 3, 0);
    ASSERT_EQ(emissions.size(), 20u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(emissions[i].frame, 0);
    for (std::size_t i = 10; i < 20; ++i) EXPECT_EQ(emissions[i].frame, 2);
    EXPECT_EQ(emissions[0].prob, 0.0f) << "a joint without token_prob gives probability 0";
}

TEST(UnifiedRnntDecoderTests, FailuresKeepNothingOfTheCall) {
    struct Case {
        const char* name;
        std::function<ml::FeatureProvider(int, int)> joint;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no token_id",
         [](int, int) {
             return ml::FeatureProvider{{"token_prob", int32Value(1)}};
         },
         "Unified joint decision missing token_id"},
        {"throws on the second word",
         [](int frame, int last) -> ml::FeatureProvider {
             if (frame == 2) throw std::runtime_error("joint failed");
             // For frames {3, 0, 2}: frame 0 emits 3, the repeat answers blank, frame 1 is blank,
             // and frame 2 throws, so an emission was already made before the failure.
             return ml::FeatureProvider{{"token_id", int32Value(frame != 0 && frame != last ? frame : 1024)}};
         },
         "joint failed"},
    };
    for (const Case& c : cases) {
        Fixture f;
        UnifiedRnntDecoder decoder(f.models.decoder, scriptedJoint(c.joint), test::unifiedConfig(13, 13));
        const auto h = decoder.hState().toFloats();
        try {
            decoder.decode(encoderOutput({3, 0, 2}), 0, 3, 0);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.name << ": " << error.what();
        }
        // Even with token 3 emitted earlier in the failed call, the last token stays blank.
        EXPECT_EQ(decoder.lastToken(), 1024) << c.name;
        EXPECT_EQ(decoder.hState().toFloats(), h) << c.name;
    }

    // A prediction network without its outputs.
    Fixture f;
    ml::ModelDescription description;
    // An empty description and no outputs, so the prediction network gives the decoder nothing to
    // read.
    const auto silent = ml::FunctionModel::make(
        description, [](const ml::FeatureProvider&, ml::ModelState*) { return ml::FeatureProvider{}; });
    UnifiedRnntDecoder decoder(silent, f.models.jointDecision, test::unifiedConfig(13, 13));
    try {
        decoder.decode(encoderOutput({3}), 0, 1, 0);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Unified decoder failed");
    }
    // A range outside the encoder output is refused rather than read.
    EXPECT_THROW(f.decoder.decode(encoderOutput({3}), 0, 2, 0), ASRError);
}

}  // namespace
}  // namespace vocalith
