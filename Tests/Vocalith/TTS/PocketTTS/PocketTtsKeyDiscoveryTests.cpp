/*
 * Checks how the PocketTTS pipeline finds the feature names it reads from its models: layer-key
 * discovery over a transformer's outputs, the fixed names used for Neural Engine models,
 * trailing-number parsing, and the Mimi decoder's pairing of state inputs with outputs. The helper
 * builders produce fake model descriptions with outputs in scrambled order, plus an unrelated
 * feature that must be skipped. This shows that discovery sorts and filters the outputs rather
 * than trusting their order. Failures are compared by their full message text through failureText,
 * so any change to the wording of a discovery error breaks these tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsFailure.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"

using namespace vocalith;
namespace ml = platform::ml;
using Kind = PocketTtsLayerKeys::ModelKind;
using quillet::test::failureText;

namespace {

// Every fake feature is float32 with the last two members left empty, so only the names and shapes
// differ between the cases below.
ml::FeatureDescription keyFeature(std::string name, ml::Shape shape) {
    return ml::FeatureDescription{std::move(name), ml::DataType::float32, std::move(shape), {}, {}};
}

// Rank-five shape given to every fake cache output. The test expects alpha and zeta among the
// cache keys, which shows that having this shape is enough to count as a cache, even without the
// name prefix.
const ml::Shape cacheShape{2, 1, 512, 16, 64};

// Outputs of a converted transformer, listed out of order.
ml::ModelDescription transformer(int caches, int positions, bool transformerOut, bool eos) {
    ml::ModelDescription model;
    // These are layer numbers in scrambled order; with six caches the sorted result is 1, 3, 5, 7,
    // 9, 11. The caches and positions arguments must not exceed 6, the length of these tables.
    const std::vector<int> ks{11, 3, 9, 1, 7, 5};
    // Position outputs get one-element shapes and these numbers, which should sort to 7, 12, 20,
    // 31, 40, 55.
    const std::vector<int> positionNumbers{55, 7, 40, 12, 31, 20};
    for (int i = 0; i < caches; ++i) model.outputs.push_back(keyFeature("new_cache_" + std::to_string(ks[i]) + "_internal", cacheShape));
    for (int i = 0; i < positions; ++i) model.outputs.push_back(keyFeature("var_" + std::to_string(positionNumbers[i]), {1}));
    if (transformerOut) model.outputs.push_back(keyFeature("hidden", {1, 1, 1024}));
    if (eos) model.outputs.push_back(keyFeature("logit", {1, 1, 1}));
    // Its [3, 3] shape matches neither a cache nor a position, so no discovery result may include
    // it.
    model.outputs.push_back(keyFeature("unrelated", {3, 3}));
    return model;
}

}  // namespace

TEST(PocketTtsKeyDiscovery, OrdersLayersByTheirNumbers) {
    // Under the conditioner kind the hidden and logit outputs are present but must not be
    // reported, and no separate value-cache list is produced.
    const auto cond = PocketTtsLayerKeys::discover(transformer(6, 6, true, true), Kind::conditioner, 6, "cond_prefill");
    EXPECT_EQ(cond.cacheKeys, (std::vector<std::string>{"new_cache_1_internal", "new_cache_3_internal", "new_cache_5_internal",
                                                        "new_cache_7_internal", "new_cache_9_internal", "new_cache_11_internal"}));
    EXPECT_EQ(cond.positionKeys, (std::vector<std::string>{"var_7", "var_12", "var_20", "var_31", "var_40", "var_55"}));
    EXPECT_FALSE(cond.transformerOut);
    EXPECT_FALSE(cond.eosLogit);
    EXPECT_FALSE(cond.vCacheKeys);

    // The same outputs under the flowLM kind must expose hidden and logit as the transformer and
    // end-of-speech outputs.
    const auto flow = PocketTtsLayerKeys::discover(transformer(6, 6, true, true), Kind::flowLM, 6, "flowlm_step");
    EXPECT_EQ(flow.transformerOut, "hidden");
    EXPECT_EQ(flow.eosLogit, "logit");

    // Names without the converter's prefix go last, among themselves by name.
    auto model = transformer(1, 3, false, false);
    // With one prefixed cache (new_cache_11_internal) and three requested, the two unprefixed
    // outputs of cache shape make up the count and sort after it, alpha before zeta.
    model.outputs.push_back(keyFeature("zeta", cacheShape));
    model.outputs.push_back(keyFeature("alpha", cacheShape));
    EXPECT_EQ(PocketTtsLayerKeys::discover(model, Kind::conditioner, 3, "c").cacheKeys,
              (std::vector<std::string>{"new_cache_11_internal", "alpha", "zeta"}));
}

TEST(PocketTtsKeyDiscovery, LayerKeyFailures) {
    using Error = PocketTtsLayerKeys::DiscoveryError;
    // Five caches against six expected layers fails on the cache count before positions are
    // considered.
    EXPECT_EQ(failureText<Error>([] { PocketTtsLayerKeys::discover(transformer(5, 6, true, true), Kind::conditioner, 6, "cond_prefill"); }),
              "PocketTTS layer-key discovery on cond_prefill: expected 6 cache outputs, found 5");
    // Six caches but five positions is reported with both counts.
    EXPECT_EQ(failureText<Error>([] { PocketTtsLayerKeys::discover(transformer(6, 5, true, true), Kind::conditioner, 6, "cond_prefill"); }),
              "PocketTTS layer-key discovery on cond_prefill: 6 cache outputs but 5 position outputs");
    // For flowLM, the end-of-speech output alone being absent is enough to fail; the message
    // reports which of the two outputs were found.
    EXPECT_EQ(failureText<Error>([] { PocketTtsLayerKeys::discover(transformer(6, 6, true, false), Kind::flowLM, 6, "flowlm_step"); }),
              "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
    EXPECT_EQ(failureText<Error>([] { PocketTtsLayerKeys::discover(transformer(6, 6, false, false), Kind::flowLM, 6, "flowlm_step"); }),
              "PocketTTS flowlm_step missing flowlm outputs (transformer=false, eos=false)");
}

TEST(PocketTtsKeyDiscovery, NeuralEngineNamesAndTrailingNumbers) {
    // aneKeys derives every name from the layer index alone, with separate key and value cache
    // lists, instead of inspecting a model description.
    const auto flow = PocketTtsLayerKeys::aneKeys(2, Kind::flowLM);
    EXPECT_EQ(flow.cacheKeys, (std::vector<std::string>{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(flow.vCacheKeys, (std::vector<std::string>{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(flow.positionKeys, (std::vector<std::string>{"new_position0", "new_position1"}));
    EXPECT_EQ(flow.transformerOut, "transformer_out");
    EXPECT_EQ(flow.eosLogit, "is_eos");
    const auto cond = PocketTtsLayerKeys::aneKeys(2, Kind::conditioner);
    EXPECT_FALSE(cond.transformerOut);
    EXPECT_FALSE(cond.eosLogit);
    // Zero layers yields empty lists, but vCacheKeys is still present, so dereferencing it below
    // is valid.
    const auto none = PocketTtsLayerKeys::aneKeys(0, Kind::flowLM);
    EXPECT_TRUE(none.cacheKeys.empty() && none.vCacheKeys->empty() && none.positionKeys.empty());

    // The digits at the end of the name are parsed, with leading zeros dropped (x007 gives 7); a
    // name with no trailing digits gives nullopt.
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("var_123"), 123);
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("x007"), 7);
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("abc"), std::nullopt);
    // Characters that Unicode classes as digits but that are not ASCII 0-9 give nullopt rather
    // than a number.
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("x\xC2\xB2"), std::nullopt);      // superscript two
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("x\xD9\xA3"), std::nullopt);      // Arabic-Indic three
    // A digit run too large to hold gives nullopt rather than a wrapped or clamped value.
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("x99999999999999999999"), std::nullopt);
}

namespace {

// Fake decoder whose inputs are the latent plus four state tensors. Two outputs of shape [2, 8]
// are listed with the larger number first, and a conv0_prev output shares its name with an input
// but not its shape.
ml::ModelDescription mimi(bool audio) {
    ml::ModelDescription model;
    model.inputs = {keyFeature("latent", {1, 32}), keyFeature("attn1_cache", {2, 8}), keyFeature("attn0_cache", {2, 8}),
                    keyFeature("conv0_prev", {1, 512, 6}), keyFeature("extra_state", {4})};
    if (audio) model.outputs.push_back(keyFeature("audio", {1, 1, 1920}));
    model.outputs.push_back(keyFeature("var_900", {2, 8}));
    model.outputs.push_back(keyFeature("var_850", {2, 8}));
    // A same-name output wins whatever its shape.
    model.outputs.push_back(keyFeature("conv0_prev", {7}));
    return model;
}

}  // namespace

TEST(PocketTtsKeyDiscovery, MimiStateMapping) {
    using Pair = PocketTtsMimiKeys::StatePair;
    const auto keys = PocketTtsMimiKeys::discover(mimi(true));
    EXPECT_EQ(keys.audioOutput, "audio");
    // State inputs are paired in input-name order. The two [2, 8] caches take the var outputs in
    // ascending number order, so attn0 gets var_850 and attn1 gets var_900. conv0_prev pairs with
    // its namesake despite that output's [7] shape.
    EXPECT_EQ(keys.stateMapping, (std::vector<Pair>{{"attn0_cache", "var_850"}, {"attn1_cache", "var_900"}, {"conv0_prev", "conv0_prev"}}));
    EXPECT_FALSE(keys.stateShapes.contains("latent"));
    EXPECT_EQ(keys.stateShapes.at("extra_state"), (ml::Shape{4}));
    // stateShapes holds every input except the latent, including extra_state, which has no output
    // and so no mapping entry: four in all.
    EXPECT_EQ(keys.stateShapes.size(), 4u);

    using Error = PocketTtsMimiKeys::DiscoveryError;
    EXPECT_EQ(failureText<Error>([] { PocketTtsMimiKeys::discover(mimi(false)); }),
              "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
    auto unmatched = mimi(true);
    // Dropping the last output removes the conv0_prev namesake, and no other output has its [1,
    // 512, 6] shape.
    unmatched.outputs.pop_back();
    EXPECT_EQ(failureText<Error>([&] { PocketTtsMimiKeys::discover(unmatched); }),
              "PocketTTS Mimi decoder: no output of shape [1, 512, 6] for state input 'conv0_prev'");
    // Each output serves one input only.
    auto scarce = mimi(true);
    // Removing var_900 leaves a single [2, 8] output; attn0_cache claims it first, so attn1_cache
    // has nothing left.
    scarce.outputs.erase(scarce.outputs.begin() + 1);
    EXPECT_EQ(failureText<Error>([&] { PocketTtsMimiKeys::discover(scarce); }),
              "PocketTTS Mimi decoder: no output of shape [2, 8] for state input 'attn1_cache'");
}
