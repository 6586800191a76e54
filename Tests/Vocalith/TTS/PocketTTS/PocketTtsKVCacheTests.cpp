/*
 * Tests the synthesizer's KV cache state: states built empty or from voice snapshots, the capacity
 * check made before any model call, prefill in fixed 256-row batches, voice-then-text prefill,
 * flow-LM steps in the combined and split layouts, steps that alternate between two buffer sets,
 * clones, and token embeddings. The fake transformers write each token's first value into its key
 * row and the negation into its value row. keyMarker and valueMarker read those back, so a test
 * can tell which token went to which position. keysOf names each fake's features the way the
 * synthesizer is told them.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsFailure.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsFakeModels.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsPackFixture.hpp"

using namespace vocalith;
using namespace quillet::test::pocket_fake;
using quillet::test::processingFailure;
using S = PocketTtsSynthesizer;
using Kind = PocketTtsLayerKeys::ModelKind;

namespace {

// Split fakes use the fixed names aneKeys gives for the layer count, while combined fakes have
// theirs discovered from the description; the flow-LM role maps to the flowLM kind and both
// conditioner roles map to conditioner.
PocketTtsLayerKeys keysOf(const FakeTransformer& fake) {
    const auto kind = fake.role == Role::flowLM ? Kind::flowLM : Kind::conditioner;
    if (fake.split) return PocketTtsLayerKeys::aneKeys(fake.layers, kind);
    return PocketTtsLayerKeys::discover(fake.description(), kind, fake.layers, "fake");
}

// A snapshot of `layers` layers whose key row r holds r + 1 and value row r holds -(r + 1).
PocketTtsVoiceCacheSnapshot snapshot(int layers, int rows, int64_t offset) {
    // Each layer is rows * 2048 floats, all key rows first and then all value rows; with rows = 3,
    // key row 2 at index 2048 holds 3 and value row 0 at index 3072 holds -1. The offset stored
    // with each layer becomes the state's position.
    PocketTtsVoiceCacheSnapshot s;
    s.cacheSeqLen = rows;
    for (int i = 0; i < layers; ++i) {
        std::vector<float> cache(static_cast<size_t>(rows) * 2048);
        for (int r = 0; r < rows; ++r) {
            cache[static_cast<size_t>(r) * 1024] = static_cast<float>(r + 1);
            cache[static_cast<size_t>(rows + r) * 1024] = -static_cast<float>(r + 1);
        }
        s.layers.push_back({cache, offset});
    }
    return s;
}

// Reads the first value of a key row; every row is 1024 values wide in both layouts.
double keyMarker(const S::KVCacheState& state, size_t layer, int row) {
    return state.caches[layer].value(row * 1024);
}
double valueMarker(const S::KVCacheState& state, size_t layer, int row) {
    // The split layout keeps values in a separate vCaches array per layer; the combined layout
    // puts them after the 512 key rows, so value row r starts at 512 * 1024 + r * 1024.
    return state.vCaches ? (*state.vCaches)[layer].value(row * 1024)
                         : state.caches[layer].value(512 * 1024 + row * 1024);
}

// Rows of 1024 values whose first value is first + t and the rest zero; tokens(3, 1) gives markers
// 1, 2, 3.
std::vector<float> tokens(int count, float first) {
    std::vector<float> flat(static_cast<size_t>(count) * 1024);
    for (int t = 0; t < count; ++t) flat[static_cast<size_t>(t) * 1024] = first + static_cast<float>(t);
    return flat;
}

}  // namespace

TEST(PocketTtsKVCache, StatesFromSnapshots) {
    for (const bool split : {false, true}) {
        // Each layer gets one cache array; the split layout also has a second set for values,
        // which is what vCaches holding a value means.
        const auto empty = S::emptyKVCacheState(2, split);
        EXPECT_EQ(empty.caches.size(), 2u);
        EXPECT_EQ(empty.vCaches.has_value(), split);
        EXPECT_EQ(empty.caches[0].shape(),
                  split ? (platform::ml::Shape{1, 512, 16, 64}) : (platform::ml::Shape{2, 1, 512, 16, 64}));
        EXPECT_EQ(S::kvCachePosition(empty), 0);

        // The position is the stored offset, not the row count.
        const auto state = S::kvCacheStateFromSnapshot(snapshot(2, 3, 125), 2, split);
        EXPECT_EQ(S::kvCachePosition(state), 125);
        for (size_t layer = 0; layer < 2; ++layer) {
            // Snapshot key row 2 holds 2 + 1; rows at or past the snapshot's row count stay zero,
            // as the next two checks show.
            EXPECT_EQ(keyMarker(state, layer, 2), 3.0);
            EXPECT_EQ(valueMarker(state, layer, 0), -1.0);
            EXPECT_EQ(keyMarker(state, layer, 3), 0.0);
            EXPECT_EQ(valueMarker(state, layer, 3), 0.0);
        }
    }
    // 512 rows at offset 512 fit exactly, so the row count alone is checked against the 512-row
    // capacity.
    EXPECT_NO_THROW(S::kvCacheStateFromSnapshot(snapshot(1, 512, 512), 1, false));
    EXPECT_EQ(processingFailure([] { S::kvCacheStateFromSnapshot(snapshot(1, 513, 0), 1, false); }),
              "voice snapshot seqLen 513 exceeds model capacity 512");
    // A snapshot of 2 layers given to a 6-layer model is refused rather than filling only part of
    // the model.
    EXPECT_EQ(processingFailure([] { S::kvCacheStateFromSnapshot(snapshot(2, 4, 0), 6, false); }),
              "voice snapshot layer count 2 != model layer count 6");
    auto short1 = snapshot(2, 512, 0);
    short1.layers[1].cache.pop_back();
    // A full 512-row layer needs 512 * 2048 = 1048576 floats; dropping one is refused and the
    // message names the layer.
    EXPECT_EQ(processingFailure([&] { S::kvCacheStateFromSnapshot(short1, 2, false); }),
              "voice snapshot layer 1 has 1048575 floats, expected 1048576");
}

TEST(PocketTtsKVCache, CapacityAtTheEndOfTheCache) {
    FakeTransformer prefillFake{.layers = 2, .role = Role::condPrefill};
    FakeTransformer flowFake{.layers = 2, .role = Role::flowLM};
    const auto prefill = prefillFake.make();
    const auto flow = flowFake.make();
    // The state starts at position 510 from the snapshot's offset, though the snapshot holds only
    // 4 rows.
    auto state = S::kvCacheStateFromSnapshot(snapshot(2, 4, 510), 2, false);

    // 510 + 3 passes the 512 rows, so the whole request is refused; nothing is filled in part.
    EXPECT_EQ(
        processingFailure([&] { S::runCondPrefill(tokens(3, 7), 3, state, *prefill, keysOf(prefillFake)); }),
        "PocketTTS KV cache capacity exceeded: position 510, requested 3 additional position(s), capacity "
        "512");
    // No call was recorded, so the capacity check runs before the model is called.
    EXPECT_EQ(prefillFake.calls->count(), 0u);
    // Two tokens fit exactly: rows 510 and 511 take markers 7 and 8, and the position becomes 512.
    S::runCondPrefill(tokens(2, 7), 2, state, *prefill, keysOf(prefillFake));
    EXPECT_EQ(S::kvCachePosition(state), 512);
    EXPECT_EQ(keyMarker(state, 1, 511), 8.0);

    const auto bos = S::createBosEmbedding(std::vector<float>(32, 0.5f));
    // A full cache refuses even the single position one flow-LM step needs, again before any model
    // call.
    EXPECT_EQ(processingFailure(
                  [&] { S::runFlowLMStep(S::createNaNSequence(), bos, state, *flow, keysOf(flowFake)); }),
              "PocketTTS KV cache capacity exceeded: position 512, requested 1 additional position(s), "
              "capacity 512");
    EXPECT_EQ(flowFake.calls->count(), 0u);

    // Requesting all 512 positions from 0 is allowed, while a negative value in either argument,
    // or a sum that would pass INT64_MAX, throws instead of wrapping.
    EXPECT_NO_THROW(S::validateKVCacheCapacity(0, 512));
    EXPECT_THROW(S::validateKVCacheCapacity(-1, 0), PocketTTSError);
    EXPECT_THROW(S::validateKVCacheCapacity(5, -1), PocketTTSError);
    EXPECT_THROW(S::validateKVCacheCapacity(1, INT64_MAX), PocketTTSError);
}

TEST(PocketTtsKVCache, BatchedPrefillInFixedShapes) {
    FakeTransformer fake{.layers = 2, .role = Role::condPrefill};
    const auto model = fake.make();
    auto state = S::emptyKVCacheState(2, false);
    const auto untouched = state.caches[0];
    // Zero tokens make no call and leave the state holding the very same array, not a copy.
    S::runCondPrefill({}, 0, state, *model, keysOf(fake));
    EXPECT_EQ(fake.calls->count(), 0u);
    EXPECT_TRUE(state.caches[0].isSameArray(untouched));

    // 300 tokens go in two calls, 256 then 44. The second call still sends a 256-row conditioning
    // array, and valid_len tells the model how many rows count.
    S::runCondPrefill(tokens(300, 1), 300, state, *model, keysOf(fake));
    ASSERT_EQ(fake.calls->count(), 2u);
    EXPECT_EQ(fake.calls->inputs[0].multiArray("valid_len").value(0), 256.0);
    EXPECT_EQ(fake.calls->inputs[1].multiArray("valid_len").value(0), 44.0);
    EXPECT_EQ(fake.calls->inputs[1].multiArray("conditioning").shape(), (platform::ml::Shape{1, 256, 1024}));
    EXPECT_EQ(S::kvCachePosition(state), 300);
    // Token 299 has marker 1 + 299 and lands at row 299.
    EXPECT_EQ(keyMarker(state, 0, 299), 300.0);
    // A flat list shorter than its token count is padded with zeros, never read past.
    S::runCondPrefill(tokens(1, 9), 5, state, *model, keysOf(fake));
    // Only the first of the 5 requested rows has data; it gets marker 9 at row 300, and the
    // position still moves by the full 5.
    EXPECT_EQ(keyMarker(state, 0, 300), 9.0);
    EXPECT_EQ(S::kvCachePosition(state), 305);
}

TEST(PocketTtsKVCache, PrefillVoiceThenText) {
    FakeTransformer stepFake{.layers = 2, .role = Role::condStep};
    FakeTransformer prefillFake{.layers = 2, .role = Role::condPrefill};
    const auto step = stepFake.make();
    const auto prefill = prefillFake.make();
    const auto stepKeys = keysOf(stepFake);
    const std::optional<PocketTtsLayerKeys> prefillKeys = keysOf(prefillFake);
    // The start marker is a row whose first value is 100, so the first cache row shows where it
    // went.
    const std::vector<float> bos = [] {
        std::vector<float> row(1024);
        row[0] = 100;
        return row;
    }();
    // A cloned voice of 3 frames with markers 1, 2, 3 and no snapshot.
    const PocketTtsVoiceData cloned(tokens(3, 1), 3, std::nullopt);
    const std::vector<std::vector<float>> text{tokens(1, 50), tokens(1, 51)};

    const auto stepped =
        S::prefillKVCache(cloned, text, bos, *step, stepKeys, prefill.get(), prefillKeys, false);
    // Token by token, the step model runs once each for the start marker, the 3 voice frames and
    // the 2 text tokens.
    EXPECT_EQ(stepFake.calls->count(), 6u);
    const auto batched =
        S::prefillKVCache(cloned, text, bos, *step, stepKeys, prefill.get(), prefillKeys, true);
    // Batched, the voice with its start marker goes in one prefill call and the text in a second.
    EXPECT_EQ(prefillFake.calls->count(), 2u);  // the voice, then the text
    for (const auto* state : {&stepped, &batched}) {
        EXPECT_EQ(S::kvCachePosition(*state), 6);
        std::vector<double> rows;
        for (int r = 0; r < 6; ++r) rows.push_back(keyMarker(*state, 1, r));
        // Both paths give the same rows in the same order: start marker, then voice, then text.
        EXPECT_EQ(rows, (std::vector<double>{100, 1, 2, 3, 50, 51}));
    }

    // A snapshot voice needs no start marker and no model call for the voice.
    PocketTtsVoiceData published({}, 0, snapshot(2, 4, 4));
    const auto calls = stepFake.calls->count();
    // The published voice has no prompt rows and a 4-row snapshot at offset 4, so the state comes
    // from the snapshot and starts at 4.
    EXPECT_EQ(S::kvCachePosition(S::prefillKVCache(published, {}, std::nullopt, *step, stepKeys, nullptr,
                                                   std::nullopt, true)),
              4);
    // No step call was added, as the voice came straight from the snapshot.
    EXPECT_EQ(stepFake.calls->count(), calls);
    // No voice at all: only the text.
    EXPECT_EQ(S::kvCachePosition(S::prefillKVCache(PocketTtsVoiceData{}, text, std::nullopt, *step, stepKeys,
                                                   nullptr, std::nullopt, true)),
              2);
}

TEST(PocketTtsKVCache, PrefillRefusesBadVoiceData) {
    FakeTransformer stepFake{.layers = 2, .role = Role::condStep};
    const auto step = stepFake.make();
    const auto keys = keysOf(stepFake);
    const PocketTtsVoiceData cloned(tokens(3, 1), 3, std::nullopt);
    // Runs a prefill through the step model only and returns the processingFailed message it
    // throws.
    const auto prefill = [&](const PocketTtsVoiceData& voice, std::optional<std::vector<float>> bos,
                             std::vector<std::vector<float>> text = {}) {
        return processingFailure(
            [&] { S::prefillKVCache(voice, text, bos, *step, keys, nullptr, std::nullopt, false); });
    };
    // A cloned voice without a start marker is refused, and the message tells the user how to
    // fetch the missing constant.
    EXPECT_EQ(prefill(cloned, std::nullopt),
              "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the "
              "language pack to get "
              "constants_bin/bos_before_voice.bin.");
    EXPECT_EQ(prefill(cloned, std::vector<float>(1023)), "bos_before_voice has 1023 floats, expected 1024");
    // A prompt shorter than it claims is refused before anything reads it.
    const PocketTtsVoiceData shortPrompt(tokens(2, 1), 3, std::nullopt);
    // The voice claims 3 frames of 1024 floats, 3072 in all, but holds 2048.
    EXPECT_EQ(prefill(shortPrompt, std::vector<float>(1024)),
              "voice audio prompt has 2048 floats, expected 3072 for 3 frames");
    EXPECT_EQ(prefill(PocketTtsVoiceData{}, std::nullopt, {std::vector<float>(10)}),
              "PocketTTS text embedding 0 has 10 floats, expected 1024");
    // None of the refused inputs reached the model: every check runs before the first call.
    EXPECT_EQ(stepFake.calls->count(), 0u);
    // A token starting at index 1024 needs values up to 2047, one more than the 2047-float list
    // holds.
    EXPECT_EQ(processingFailure([] { S::createConditioningToken(std::vector<float>(2047), 1024, 1024); }),
              "PocketTTS conditioning token at 1024 needs 1024 floats, 2047 available");
}

TEST(PocketTtsKVCache, FlowLMStepInBothLayouts) {
    const auto bos = S::createBosEmbedding(std::vector<float>(32, 0.25f));
    for (const bool split : {false, true}) {
        FakeTransformer fake{.layers = 2, .split = split, .role = Role::flowLM, .eosPosition = 4};
        const auto model = fake.make();
        auto state = S::kvCacheStateFromSnapshot(snapshot(2, 3, 3), 2, split);
        // The state starts at position 3. The fake fills the transformer output with that start
        // position, and the EOS logit is -10 because 3 is before eosPosition 4.
        const auto first = S::runFlowLMStep(S::createNaNSequence(), bos, state, *model, keysOf(fake));
        EXPECT_EQ(first.transformerOut.value(0), 3.0);
        EXPECT_EQ(first.eosLogit, -10.0f);
        const auto second = S::runFlowLMStep(S::createSequenceFromLatent(std::vector<float>(32, 2.0f)), bos,
                                             state, *model, keysOf(fake));
        // The second step starts at position 4, which reaches eosPosition, so the logit becomes 0.
        EXPECT_EQ(second.eosLogit, 0.0f);
        EXPECT_EQ(S::kvCachePosition(state), 5);
        EXPECT_EQ(keyMarker(state, 0, 4), 2.0);
        // The first step's sequence was all NaN, so row 3 holds NaN, while row 4 holds the latent
        // value 2 from the second step.
        EXPECT_TRUE(std::isnan(keyMarker(state, 0, 3)));
        // Only the combined layout sends a bos_emb input to the model.
        EXPECT_EQ(fake.calls->inputs[0].featureNames().contains("bos_emb"), !split) << "split " << split;
    }

    FakeTransformer fake{.layers = 2, .role = Role::flowLM};
    const auto model = fake.make();
    auto state = S::emptyKVCacheState(2, false);
    auto keys = keysOf(fake);
    // Keys without an EOS output name are refused with their own message before any output lookup.
    keys.eosLogit.reset();
    EXPECT_EQ(processingFailure([&] { S::runFlowLMStep(S::createNaNSequence(), bos, state, *model, keys); }),
              "flowlm_step layer keys missing transformer/eos outputs");
    struct Case {
        std::function<void(PocketTtsLayerKeys&)> change;
        std::string message;
    };
    // Each case renames one expected output, and the step must refuse with a message naming what
    // it could not find.
    const std::vector<Case> cases{
        {[](auto& k) { k.transformerOut = "nope"; }, "Missing flowlm_step transformer output"},
        {[](auto& k) { k.eosLogit = "nope"; }, "Missing flowlm_step EOS logit"},
        {[](auto& k) { k.cacheKeys[1] = "nope"; }, "Missing flowlm_step cache output: nope"},
        {[](auto& k) { k.positionKeys[0] = "nope"; }, "Missing flowlm_step position output: nope"},
        {[](auto& k) {
             // Giving combined-layout keys a v-cache list makes the step look for separate value
             // outputs, which the combined fake does not produce.
             k.vCacheKeys = k.cacheKeys;
             (*k.vCacheKeys)[0] = "nope";
         },
         "Missing flowlm_step v-cache output: nope"},
    };
    for (const Case& c : cases) {
        auto changed = keysOf(fake);
        c.change(changed);
        auto fresh = S::emptyKVCacheState(2, false);
        EXPECT_EQ(
            processingFailure([&] { S::runFlowLMStep(S::createNaNSequence(), bos, fresh, *model, changed); }),
            c.message);
    }
}

// Buffers take each call's new cache by turns; the arrays a state started from are only read, and a state
// built into the buffers reuses their arrays, cleared.
TEST(PocketTtsKVCache, StepsWithBuffersTakeTheirTwoSetsByTurns) {
    const auto bos = S::createBosEmbedding(std::vector<float>(32, 0.25f));
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "combined");
        // freshLayers = 2 makes every layer come back in new arrays each call, so keeping the same
        // arrays across steps is the buffers' doing.
        FakeTransformer fake{.layers = 2, .split = split, .role = Role::flowLM, .freshLayers = 2};
        const auto model = fake.make();
        const auto start = S::kvCacheStateFromSnapshot(snapshot(2, 3, 3), 2, split);
        auto state = start;
        S::KVCacheBuffers buffers;
        for (int step = 0; step < 5; ++step) {
            S::runFlowLMStep(
                S::createSequenceFromLatent(std::vector<float>(32, static_cast<float>(step + 1))), bos, state,
                *model, keysOf(fake), &buffers);
            // Steps alternate: even steps leave the state in set 0 and odd steps in set 1, so each
            // call reads one set and writes the other.
            const auto& set = buffers.sets[step % 2];
            for (size_t layer = 0; layer < 2; ++layer) {
                EXPECT_TRUE(state.caches[layer].isSameArray(set.caches[layer]));
                EXPECT_TRUE(state.positions[layer].isSameArray(set.positions[layer]));
                if (split) {
                    EXPECT_TRUE((*state.vCaches)[layer].isSameArray((*set.vCaches)[layer]));
                }
            }
        }
        // Five steps from position 3 end at 8; snapshot row 2 keeps its 3, and rows 3 to 7 hold
        // markers 1 to 5.
        EXPECT_EQ(S::kvCachePosition(state), 8);
        for (size_t layer = 0; layer < 2; ++layer) {
            EXPECT_EQ(keyMarker(state, layer, 2), 3.0);
            for (int step = 0; step < 5; ++step) {
                EXPECT_EQ(keyMarker(state, layer, 3 + step), step + 1.0);
                EXPECT_EQ(valueMarker(state, layer, 3 + step), -(step + 1.0));
            }
        }
        // The starting state is still at position 3 with row 3 empty, so the steps never wrote
        // into the snapshot's arrays.
        EXPECT_EQ(S::kvCachePosition(start), 3);
        EXPECT_EQ(keyMarker(start, 0, 3), 0.0);

        // A clone into the buffers whose first set the source holds is copied anew, the source kept.
        ASSERT_TRUE(state.caches[0].isSameArray(buffers.sets[0].caches[0]));
        // After five steps the state lives in set 0, so cloning it into the buffers must not clear
        // set 0 first. The clone gets a new array, and both still read marker 5 at row 7.
        const auto clone = S::cloneKVCacheState(state, &buffers);
        EXPECT_FALSE(clone.caches[0].isSameArray(state.caches[0]));
        EXPECT_EQ(keyMarker(clone, 1, 7), 5.0);
        EXPECT_EQ(keyMarker(state, 1, 7), 5.0);
        EXPECT_EQ(S::kvCachePosition(clone), 8);
        // The first set itself, cloned into its own buffers, keeps what it held.
        const auto again = S::cloneKVCacheState(buffers.sets[0], &buffers);
        EXPECT_EQ(keyMarker(again, 1, 7), 5.0);
        EXPECT_EQ(valueMarker(again, 0, 3), -1.0);
        EXPECT_EQ(S::kvCachePosition(again), 8);

        // An empty state built into the buffers reuses set 0's arrays but zeroes them, so the
        // marker at row 7 is gone.
        const auto empty = S::emptyKVCacheState(2, split, &buffers);
        EXPECT_TRUE(empty.caches[1].isSameArray(buffers.sets[0].caches[1]));
        EXPECT_EQ(S::kvCachePosition(empty), 0);
        EXPECT_EQ(keyMarker(empty, 1, 7), 0.0);
        EXPECT_EQ(valueMarker(empty, 1, 7), 0.0);
    }
}

TEST(PocketTtsKVCache, ClonesAreIndependent) {
    // A state holding half-precision model outputs, as the real models return.
    FakeTransformer fake{.layers = 2, .role = Role::condStep, .cacheType = platform::ml::DataType::float16};
    // This state only supplies valid positions for the checks further down; the source below is
    // prefilled from an empty cache.
    const auto model = fake.make();
    auto state = S::kvCacheStateFromSnapshot(snapshot(2, 2, 2), 2, false);
    const auto source = S::prefillKVCache(PocketTtsVoiceData{}, {tokens(1, 7)}, std::nullopt, *model,
                                          keysOf(fake), nullptr, std::nullopt, false);
    // The fake returns float16 caches, and the clone keeps that type instead of widening it.
    ASSERT_EQ(source.caches[0].dataType(), platform::ml::DataType::float16);
    const auto copy = S::cloneKVCacheState(source);
    EXPECT_EQ(copy.caches[1].dataType(), platform::ml::DataType::float16);
    EXPECT_FALSE(copy.caches[1].isSameArray(source.caches[1]));
    EXPECT_EQ(keyMarker(copy, 1, 0), 7.0);
    EXPECT_EQ(S::kvCachePosition(copy), 1);
    // Writing into the source's cache and position leaves the clone's marker and position
    // unchanged, so the clone shares no array with it.
    source.caches[1].setValue(0, 99.0);
    source.positions[0].setValue(0, 42.0);
    EXPECT_EQ(keyMarker(copy, 1, 0), 7.0);
    EXPECT_EQ(S::kvCachePosition(copy), 1);

    // Positions that disagree or are no number are refused, not cast.
    auto broken = S::cloneKVCacheState(state);
    // Layer 1 now says 3 while layer 0 says 2; the position is refused rather than picked from one
    // layer.
    broken.positions[1].setValue(0, 3.0);
    EXPECT_EQ(processingFailure([&] { S::kvCachePosition(broken); }),
              "PocketTTS KV cache layer positions are inconsistent");
    broken.positions[0].setValue(0, std::nan(""));
    EXPECT_EQ(processingFailure([&] { S::kvCachePosition(broken); }),
              "PocketTTS KV cache position counter is not a valid number");
    // A default state has no position arrays, and reading its position throws rather than
    // returning 0.
    EXPECT_EQ(processingFailure([] { S::kvCachePosition(S::KVCacheState{}); }),
              "PocketTTS KV cache state has no position counters");
}

TEST(PocketTtsKVCache, EmbeddingsAndSmallArrays) {
    // The expected values match a table with 3 rows of 1024 values, where each value equals its
    // flat index: id 1 starts at 1024 and id 2 ends at 3071.
    quillet::test::PocketTtsPackFixture pack;
    pack.writeConstants(3);
    const auto constants = PocketTtsConstantsLoader::load(pack.language);
    quillet::test::CaptureFd err;
    // Ids outside [0, 3) are clamped to the nearest row, so -5 reads row 0 and 3 reads row 2, and
    // each clamp writes a warning that CaptureFd collects.
    const auto embeddings = S::embedTokens({1, -5, 3}, constants);
    const std::string log = err.finish();
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_EQ(embeddings[0][0], 1024.0f);
    EXPECT_EQ(embeddings[1][0], 0.0f);
    EXPECT_EQ(embeddings[2][1023], 3.0f * 1024 - 1);
    EXPECT_NE(log.find("Token ID -5 out of range [0, 3), clamping"), std::string::npos) << log;
    EXPECT_NE(log.find("Token ID 3 out of range [0, 3), clamping"), std::string::npos) << log;
    EXPECT_TRUE(S::embedTokens({}, constants).empty());

    const auto nan = S::createNaNSequence();
    // Every value must carry exactly the bits 0x7FC00000, the standard float quiet NaN, not just
    // any NaN.
    for (int64_t k = 0; k < 32; ++k) EXPECT_EQ(std::bit_cast<uint32_t>(nan.data<float>()[k]), 0x7FC00000u);
    std::vector<float> latent(32);
    for (size_t k = 0; k < 32; ++k) latent[k] = static_cast<float>(k) * 0.1f;
    // A 32-value latent comes back unchanged from the sequence array, and 31 values are refused.
    EXPECT_EQ(S::createSequenceFromLatent(latent).toFloats(), latent);
    EXPECT_EQ(processingFailure([] { S::createSequenceFromLatent(std::vector<float>(31)); }),
              "PocketTTS latent has 31 values, expected 32");
}
