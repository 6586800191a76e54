/*
 * Manages the float32 key/value caches that the stepwise flow-LM models take as inputs and hand
 * back as outputs: per layer one cache array, or separate K and V arrays for split models, plus a
 * position counter. A state is built empty, from a voice snapshot, or cloned; conditioning rows go
 * in one per cond_step call or in batches through cond_prefill, then flowlm_step runs once per
 * frame. Every model call sends the state's arrays as inputs and replaces them with the returned
 * outputs. Optional KVCacheBuffers keep two sets of arrays that outputs alternate between, so
 * steps reuse memory instead of allocating.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

constexpr int64_t capacity = PocketTtsConstants::kvCacheMaxLen;
constexpr int64_t rowWidth = PocketTtsConstants::transformerDim;  // 16 heads of 64 values
// Floats in one K or V half of a combined cache: capacity rows of rowWidth; the V half of a
// combined array starts at this offset.
constexpr int64_t slab = capacity * rowWidth;

[[noreturn]] void fail(const std::string& message) {
    throw PocketTTSError::processingFailed(message);
}

const AppLogger& kVCacheLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Copies at most as many values as the array holds; with fewer values, the tail is left as
// allocated.
ml::MultiArray floats(ml::Shape shape, std::span<const float> values = {}) {
    ml::MultiArray array(std::move(shape), ml::DataType::float32);
    const size_t count = std::min(values.size(), static_cast<size_t>(array.count()));
    if (count > 0) std::memcpy(array.data<float>(), values.data(), count * sizeof(float));
    return array;
}

// Also builds valid_len for cond_prefill, which sends a token count through the same one-element
// float32 form.
ml::MultiArray positionArray(double position) {
    ml::MultiArray array({1}, ml::DataType::float32);
    array.data<float>()[0] = static_cast<float>(position);
    return array;
}

// A counter from a model is data like any other: it must be a finite whole number the cache can hold.
int positionOf(const ml::MultiArray& counter) {
    if (!counter || counter.count() < 1) fail("PocketTTS KV cache position counter is empty");
    // Truncation comes before the checks, so 12.7 reads as 12; NaN, infinity or anything beyond
    // ±1e9 fails.
    const double value = std::trunc(counter.value(0));
    if (!std::isfinite(value) || value < -1e9 || value > 1e9)
        fail("PocketTTS KV cache position counter is not a valid number");
    return static_cast<int>(value);
}

// Feeds one conditioning row after checking that one more slot fits, then swaps the state's arrays
// for the step's outputs.
void runCondStep(const ml::MultiArray& token, PocketTtsSynthesizer::KVCacheState& state,
                 const ml::Model& model, const PocketTtsLayerKeys& keys,
                 PocketTtsSynthesizer::KVCacheBuffers* buffers) {
    PocketTtsSynthesizer::validateKVCacheCapacity(PocketTtsSynthesizer::kvCachePosition(state), 1);
    ml::FeatureProvider::Dictionary inputs{{"conditioning", token}};
    PocketTtsSynthesizer::addCacheInputs(inputs, state, static_cast<int>(keys.cacheKeys.size()));
    const auto options = PocketTtsSynthesizer::cacheOutputBackings(state, buffers, model, keys);
    const auto output = model.prediction(ml::FeatureProvider(std::move(inputs)), options);
    PocketTtsSynthesizer::extractCacheOutputs(output, state, keys, "cond_step");
}

// Compares slot by slot: true when any non-null array of set is the very array state holds at the
// same index.
bool holdsAny(const std::vector<ml::MultiArray>& held, const std::vector<ml::MultiArray>& set) {
    for (size_t i = 0; i < std::min(held.size(), set.size()); ++i)
        if (set[i] && set[i].isSameArray(held[i])) return true;
    return false;
}

// True when state still reads from some array of set, in caches, positions or, when both have
// them, the V caches.
bool holdsAny(const PocketTtsSynthesizer::KVCacheState& state,
              const PocketTtsSynthesizer::KVCacheState& set) {
    return holdsAny(state.caches, set.caches) || holdsAny(state.positions, set.positions) ||
           (state.vCaches && set.vCaches && holdsAny(*state.vCaches, *set.vCaches));
}

}  // namespace

// With buffers, the arrays of buffers->sets[0] are reset and reused; without, they go into a local
// state that is returned.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState(int layers, bool splitKV,
                                                                           KVCacheBuffers* buffers) {
    KVCacheState fresh;
    KVCacheState& state = buffers ? buffers->sets[0] : fresh;
    const auto layerCount = static_cast<size_t>(std::max(layers, 0));
    // Split models get {1, capacity, 16, 64} for K and V each; combined models get one {2, 1,
    // capacity, 16, 64} array with K at index 0 of the first dimension and V at index 1.
    const ml::Shape shape = splitKV ? ml::Shape{1, capacity, 16, 64} : ml::Shape{2, 1, capacity, 16, 64};
    // Arrays of the buffers are reused when they fit, zeroed like new ones.
    const auto reset = [&](std::vector<ml::MultiArray>& arrays, const ml::Shape& wanted) {
        arrays.resize(layerCount);
        for (auto& array : arrays) {
            if (array && array.shape() == wanted && array.dataType() == ml::DataType::float32 &&
                array.isContiguous()) {
                std::memset(array.dataPointer(), 0, static_cast<size_t>(array.count()) * sizeof(float));
            } else {
                array = ml::MultiArray(wanted, ml::DataType::float32);
            }
        }
    };
    reset(state.caches, shape);
    if (splitKV) {
        if (!state.vCaches) state.vCaches.emplace();
        reset(*state.vCaches, shape);
    } else {
        // Dropping the V list is what marks the state as combined: addCacheInputs and holdsAny
        // test vCaches to tell the layouts apart.
        state.vCaches.reset();
    }
    reset(state.positions, {1});
    return state;
}

// Validates the snapshot fully before touching any buffer, then copies its rows into an empty
// state.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::kvCacheStateFromSnapshot(
    const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV, KVCacheBuffers* buffers) {
    if (static_cast<int64_t>(snapshot.layers.size()) != layers) {
        fail("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
             " != model layer count " + std::to_string(layers));
    }
    const int64_t rows = snapshot.cacheSeqLen;
    if (rows > capacity)
        fail("voice snapshot seqLen " + std::to_string(rows) + " exceeds model capacity 512");
    if (rows < 0) fail("voice snapshot seqLen " + std::to_string(rows) + " is negative");
    for (size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto count = static_cast<int64_t>(snapshot.layers[i].cache.size());
        // Each layer holds rows key rows followed by rows value rows; with rows 10, that is 20 ×
        // rowWidth floats.
        if (count != rows * 2 * rowWidth) {
            fail("voice snapshot layer " + std::to_string(i) + " has " + std::to_string(count) +
                 " floats, expected " + std::to_string(rows * 2 * rowWidth));
        }
    }
    KVCacheState state = emptyKVCacheState(layers, splitKV, buffers);
    const size_t half = static_cast<size_t>(rows * rowWidth);
    for (size_t i = 0; i < snapshot.layers.size(); ++i) {
        const float* source = snapshot.layers[i].cache.data();
        if (splitKV) {
            std::memcpy(state.caches[i].data<float>(), source, half * sizeof(float));
            std::memcpy((*state.vCaches)[i].data<float>(), source + half, half * sizeof(float));
        } else {
            float* target = state.caches[i].data<float>();
            std::memcpy(target, source, half * sizeof(float));
            // The V half goes to the second index of the leading dimension, slab floats in,
            // whatever the row count; slots past rows stay zero.
            std::memcpy(target + slab, source + half, half * sizeof(float));
        }
        // Each layer keeps its own offset; kvCachePosition later requires all of them to agree.
        state.positions[i].setValue(0, static_cast<double>(snapshot.layers[i].offset));
    }
    return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::cloneKVCacheState(const KVCacheState& state,
                                                                           KVCacheBuffers* buffers) {
    KVCacheState fresh;
    // Cloning into buffers targets sets[0], which may be the set the source itself uses; the
    // checks below handle that case.
    KVCacheState& copy = buffers ? buffers->sets[0] : fresh;
    const auto cloneAll = [](const std::vector<ml::MultiArray>& from, std::vector<ml::MultiArray>& to) {
        to.resize(from.size());
        for (size_t i = 0; i < from.size(); ++i) {
            // A handle, not a reference: `from` may be the very set being refilled.
            const ml::MultiArray array = from[i];
            if (!array) {
                to[i] = array;
                continue;
            }
            // A reused array must be another array than its source: a state cloned into buffers it already
            // holds is copied anew.
            if (!to[i] || to[i].isSameArray(array) || to[i].shape() != array.shape() ||
                to[i].dataType() != array.dataType())
                to[i] = ml::MultiArray(array.shape(), array.dataType());
            ml::MultiArray::copy(array, to[i]);
        }
    };
    cloneAll(state.caches, copy.caches);
    if (state.vCaches) {
        if (!copy.vCaches) copy.vCaches.emplace();
        cloneAll(*state.vCaches, *copy.vCaches);
    } else {
        copy.vCaches.reset();
    }
    cloneAll(state.positions, copy.positions);
    return copy;
}

// Written as a subtraction so a huge request cannot overflow. With a capacity of 512, position 510
// admits at most 2 more slots, and a position of -1 always fails.
void PocketTtsSynthesizer::validateKVCacheCapacity(int64_t currentPosition, int64_t additionalPositions) {
    const bool fits = currentPosition >= 0 && currentPosition <= capacity && additionalPositions >= 0 &&
                      additionalPositions <= capacity - currentPosition;
    if (!fits) {
        fail("PocketTTS KV cache capacity exceeded: position " + std::to_string(currentPosition) +
             ", requested " + std::to_string(additionalPositions) + " additional position(s), capacity 512");
    }
}

// Every layer's counter must read the same whole number; a state with no counters is an error
// rather than position 0.
int PocketTtsSynthesizer::kvCachePosition(const KVCacheState& state) {
    if (state.positions.empty()) fail("PocketTTS KV cache state has no position counters");
    const int position = positionOf(state.positions.front());
    for (size_t i = 1; i < state.positions.size(); ++i) {
        if (positionOf(state.positions[i]) != position)
            fail("PocketTTS KV cache layer positions are inconsistent");
    }
    return position;
}

ml::MultiArray PocketTtsSynthesizer::createConditioningToken(std::span<const float> values, size_t offset,
                                                             int dim) {
    // offset + dim is never formed, so a huge offset cannot wrap; values must hold dim floats
    // starting at offset.
    if (dim < 0 || offset > values.size() || values.size() - offset < static_cast<size_t>(dim)) {
        fail("PocketTTS conditioning token at " + std::to_string(offset) + " needs " + std::to_string(dim) +
             " floats, " + std::to_string(values.size()) + " available");
    }
    return floats({1, 1, dim}, values.subspan(offset, static_cast<size_t>(dim)));
}

void PocketTtsSynthesizer::addCacheInputs(ml::FeatureProvider::Dictionary& inputs, const KVCacheState& state,
                                          int layers) {
    // A split state counts V arrays too; a combined state counts its cache list twice, which
    // leaves the minimum unchanged.
    const auto held =
        static_cast<int>(std::min({state.caches.size(), state.positions.size(),
                                   state.vCaches ? state.vCaches->size() : state.caches.size()}));
    if (held < layers)
        fail("PocketTTS KV cache state holds " + std::to_string(held) + " layers, the model needs " +
             std::to_string(layers));
    // Split models read k_cacheN and v_cacheN, combined ones cacheN, each with positionN;
    // insert_or_assign replaces any entry of that name already in inputs.
    for (int i = 0; i < layers; ++i) {
        const std::string index = std::to_string(i);
        const auto layer = static_cast<size_t>(i);
        if (state.vCaches) {
            inputs.insert_or_assign("k_cache" + index, state.caches[layer]);
            inputs.insert_or_assign("v_cache" + index, (*state.vCaches)[layer]);
        } else {
            inputs.insert_or_assign("cache" + index, state.caches[layer]);
        }
        inputs.insert_or_assign("position" + index, state.positions[layer]);
    }
}

// Picks the buffer set the state is not reading from, so outputs are never written into this
// prediction's input arrays; when the state reads from both sets, no backings are given.
ml::PredictionOptions PocketTtsSynthesizer::cacheOutputBackings(const KVCacheState& state,
                                                                KVCacheBuffers* buffers,
                                                                const ml::Model& model,
                                                                const PocketTtsLayerKeys& layerKeys) {
    ml::PredictionOptions options;
    if (!buffers) return options;
    const bool firstHeld = holdsAny(state, buffers->sets[0]);
    if (firstHeld && holdsAny(state, buffers->sets[1])) return options;
    KVCacheState& set = buffers->sets[firstHeld ? 1 : 0];
    std::map<std::string, ml::MultiArray, std::less<>> backings;
    const auto back = [&](std::vector<ml::MultiArray>& slots, size_t layer, const std::string& name,
                          const ml::MultiArray& live) {
        const ml::FeatureDescription* output = model.description().output(name);
        // Only an output of one fixed shape, the shape of the array it replaces, surely fits a backing.
        if (!live || !output || !output->enumeratedShapes.empty() || !output->shapeRange.empty() ||
            output->shape != live.shape())
            return;
        // Slot vectors grow on demand; a slot whose shape or type no longer matches the output is
        // replaced with a new array.
        if (slots.size() <= layer) slots.resize(layer + 1);
        ml::MultiArray& slot = slots[layer];
        if (!slot || slot.shape() != output->shape || slot.dataType() != output->dataType)
            slot = ml::MultiArray(output->shape, output->dataType);
        backings.insert_or_assign(name, slot);
    };
    const size_t layers = layerKeys.cacheKeys.size();
    // V backings are made only when both the keys and the state are split.
    const bool split = layerKeys.vCacheKeys && state.vCaches;
    if (split && !set.vCaches) set.vCaches.emplace();
    for (size_t i = 0; i < layers; ++i) {
        if (i < state.caches.size()) back(set.caches, i, layerKeys.cacheKeys[i], state.caches[i]);
        if (i < state.positions.size() && i < layerKeys.positionKeys.size())
            back(set.positions, i, layerKeys.positionKeys[i], state.positions[i]);
        if (split && i < state.vCaches->size() && i < layerKeys.vCacheKeys->size())
            back(*set.vCaches, i, (*layerKeys.vCacheKeys)[i], (*state.vCaches)[i]);
    }
    options.setOutputBackings(std::move(backings));
    return options;
}

// Replaces the state's arrays with the model's outputs by name, growing the lists to the model's
// layer count; a missing cache, position or V output throws.
void PocketTtsSynthesizer::extractCacheOutputs(const ml::FeatureProvider& output, KVCacheState& state,
                                               const PocketTtsLayerKeys& layerKeys,
                                               const std::string& modelLabel) {
    const size_t layers = layerKeys.cacheKeys.size();
    // Keys are checked before the state is touched, so incomplete keys leave it as it was.
    if (layerKeys.positionKeys.size() < layers ||
        (layerKeys.vCacheKeys && layerKeys.vCacheKeys->size() < layers)) {
        fail("PocketTTS " + modelLabel + " layer keys are incomplete");
    }
    if (state.caches.size() < layers) state.caches.resize(layers);
    if (state.positions.size() < layers) state.positions.resize(layers);
    if (layerKeys.vCacheKeys) {
        if (!state.vCaches) state.vCaches.emplace();
        if (state.vCaches->size() < layers) state.vCaches->resize(layers);
    }
    for (size_t i = 0; i < layers; ++i) {
        const ml::MultiArray cache = output.multiArray(layerKeys.cacheKeys[i]);
        if (!cache) fail("Missing " + modelLabel + " cache output: " + layerKeys.cacheKeys[i]);
        const ml::MultiArray position = output.multiArray(layerKeys.positionKeys[i]);
        if (!position) fail("Missing " + modelLabel + " position output: " + layerKeys.positionKeys[i]);
        state.caches[i] = cache;
        state.positions[i] = position;
        if (layerKeys.vCacheKeys) {
            const ml::MultiArray values = output.multiArray((*layerKeys.vCacheKeys)[i]);
            if (!values) fail("Missing " + modelLabel + " v-cache output: " + (*layerKeys.vCacheKeys)[i]);
            (*state.vCaches)[i] = values;
        }
    }
}

// Sends tokenCount rows of flatConditioning in batches of condPrefillMaxTokens; with a batch of
// 32, 70 rows go as 32, 32 and 6. Capacity is checked once for the whole run.
void PocketTtsSynthesizer::runCondPrefill(std::span<const float> flatConditioning, int tokenCount,
                                          KVCacheState& state, const ml::Model& model,
                                          const PocketTtsLayerKeys& layerKeys, KVCacheBuffers* buffers) {
    if (tokenCount < 1) return;
    validateKVCacheCapacity(kvCachePosition(state), tokenCount);
    constexpr int batch = PocketTtsConstants::condPrefillMaxTokens;
    int done = 0;
    while (done < tokenCount) {
        const int n = std::min(tokenCount - done, batch);
        const size_t start = static_cast<size_t>(done) * rowWidth;
        // A short flatConditioning sends what it has; the clamped start below keeps subspan in
        // range once start passes the end.
        const size_t available = flatConditioning.size() > start ? flatConditioning.size() - start : 0;
        const size_t take = std::min(available, static_cast<size_t>(n) * rowWidth);
        // The conditioning tensor always has batch rows; valid_len tells the model how many of
        // them are real.
        ml::FeatureProvider::Dictionary inputs{
            {"conditioning",
             floats({1, batch, rowWidth},
                    flatConditioning.subspan(std::min(start, flatConditioning.size()), take))},
            {"valid_len", positionArray(n)}};
        addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
        const auto options = cacheOutputBackings(state, buffers, model, layerKeys);
        const auto output = model.prediction(ml::FeatureProvider(std::move(inputs)), options);
        extractCacheOutputs(output, state, layerKeys, "cond_prefill");
        done += n;
    }
}

// Checks room for one slot and the output keys before running; bos_emb is sent only to
// combined-cache models.
PocketTtsSynthesizer::FlowLMStepResult PocketTtsSynthesizer::runFlowLMStep(
    const ml::MultiArray& sequence, const ml::MultiArray& bosEmb, KVCacheState& state, const ml::Model& model,
    const PocketTtsLayerKeys& layerKeys, KVCacheBuffers* buffers) {
    validateKVCacheCapacity(kvCachePosition(state), 1);
    if (!layerKeys.transformerOut || !layerKeys.eosLogit)
        fail("flowlm_step layer keys missing transformer/eos outputs");
    ml::FeatureProvider::Dictionary inputs{{"sequence", sequence}};
    if (!layerKeys.vCacheKeys) inputs.emplace("bos_emb", bosEmb);
    addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
    const auto options = cacheOutputBackings(state, buffers, model, layerKeys);
    const auto output = model.prediction(ml::FeatureProvider(std::move(inputs)), options);
    const ml::MultiArray transformerOut = output.multiArray(*layerKeys.transformerOut);
    if (!transformerOut) fail("Missing flowlm_step transformer output");
    const ml::MultiArray eos = output.multiArray(*layerKeys.eosLogit);
    if (!eos || eos.count() < 1) fail("Missing flowlm_step EOS logit");
    // The EOS logit is read through value(0), which converts any numeric type.
    const float eosLogit = static_cast<float>(eos.value(0));
    // The cache is replaced only after both outputs were found.
    extractCacheOutputs(output, state, layerKeys, "flowlm_step");
    return {transformerOut, eosLogit};
}

// Builds the cache for one utterance: voice rows from a stored snapshot or from the audio prompt,
// then the text rows.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(
    const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
    const std::optional<std::vector<float>>& bosBeforeVoice, const ml::Model& model,
    const PocketTtsLayerKeys& layerKeys, const ml::Model* prefillModel,
    const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill, KVCacheBuffers* buffers) {
    const int layers = static_cast<int>(layerKeys.cacheKeys.size());
    const bool split = layerKeys.vCacheKeys.has_value();
    // The batched path needs the flag, the prefill keys and the prefill model together; otherwise
    // rows go one by one through cond_step.
    const bool batched = useFastPrefill && prefillLayerKeys && prefillModel;
    for (size_t i = 0; i < textEmbeddings.size(); ++i) {
        if (textEmbeddings[i].size() < static_cast<size_t>(rowWidth)) {
            fail("PocketTTS text embedding " + std::to_string(i) + " has " +
                 std::to_string(textEmbeddings[i].size()) + " floats, expected 1024");
        }
    }

    KVCacheState state;
    if (voiceData.cacheSnapshot) {
        state = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, split, buffers);
    } else {
        state = emptyKVCacheState(layers, split, buffers);
        const int frames = voiceData.promptLength;
        // A prompt of frames rows is preceded by the bos_before_voice row, so frames + 1 slots are
        // filled; with no prompt frames, voice conditioning is skipped.
        if (frames >= 1) {
            if (!bosBeforeVoice) {
                fail(
                    "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the "
                    "language pack to get "
                    "constants_bin/bos_before_voice.bin.");
            }
            if (bosBeforeVoice->size() != static_cast<size_t>(rowWidth)) {
                fail("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) +
                     " floats, expected 1024");
            }
            voiceData.checkPrompt();
            const size_t promptFloats = static_cast<size_t>(frames) * rowWidth;
            if (batched) {
                // The batched path builds one flat run: the BOS row, then the first frames rows of
                // the audio prompt.
                std::vector<float> flat(*bosBeforeVoice);
                flat.insert(flat.end(), voiceData.audioPrompt.begin(),
                            voiceData.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptFloats));
                runCondPrefill(flat, frames + 1, state, *prefillModel, *prefillLayerKeys, buffers);
            } else {
                // The one-by-one path sends the same rows in the same order: BOS first, then
                // prompt frame k at offset k × rowWidth.
                runCondStep(createConditioningToken(*bosBeforeVoice, 0, rowWidth), state, model, layerKeys,
                            buffers);
                for (int k = 0; k < frames; ++k) {
                    runCondStep(createConditioningToken(voiceData.audioPrompt,
                                                        static_cast<size_t>(k) * rowWidth, rowWidth),
                                state, model, layerKeys, buffers);
                }
            }
        }
    }

    conditionTextRows(textEmbeddings, state, model, layerKeys, prefillModel, prefillLayerKeys, useFastPrefill,
                      buffers);
    // With no counters the logged position is 0.
    const int position = state.positions.empty() ? 0 : positionOf(state.positions.front());
    kVCacheLogger().info("KV cache prefilled to position " + std::to_string(position));
    return state;
}

// Every embedding must hold at least rowWidth floats; only the first rowWidth of each are sent,
// batched or one per cond_step call.
void PocketTtsSynthesizer::conditionTextRows(const std::vector<std::vector<float>>& textEmbeddings,
                                             KVCacheState& state, const ml::Model& model,
                                             const PocketTtsLayerKeys& layerKeys,
                                             const ml::Model* prefillModel,
                                             const std::optional<PocketTtsLayerKeys>& prefillLayerKeys,
                                             bool useFastPrefill, KVCacheBuffers* buffers) {
    if (textEmbeddings.empty()) return;
    for (size_t i = 0; i < textEmbeddings.size(); ++i) {
        if (textEmbeddings[i].size() < static_cast<size_t>(rowWidth)) {
            fail("PocketTTS text embedding " + std::to_string(i) + " has " +
                 std::to_string(textEmbeddings[i].size()) + " floats, expected 1024");
        }
    }
    if (useFastPrefill && prefillLayerKeys && prefillModel) {
        std::vector<float> flat;
        flat.reserve(textEmbeddings.size() * rowWidth);
        for (const auto& embedding : textEmbeddings)
            flat.insert(flat.end(), embedding.begin(), embedding.begin() + rowWidth);
        runCondPrefill(flat, static_cast<int>(textEmbeddings.size()), state, *prefillModel, *prefillLayerKeys,
                       buffers);
    } else {
        for (const auto& embedding : textEmbeddings)
            runCondStep(createConditioningToken(embedding, 0, rowWidth), state, model, layerKeys, buffers);
    }
}

// Each id selects one rowWidth-wide row of the flat table; ids outside the table are logged and
// clamped, so -3 takes row 0 and rows + 5 takes the last row.
std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<int>& ids,
                                                                  const PocketTtsConstantsBundle& constants) {
    // A table whose size is not a multiple of rowWidth drops its partial last row.
    const auto rows = static_cast<int64_t>(constants.textEmbedTable.size() / rowWidth);
    if (rows < 1 && !ids.empty()) fail("PocketTTS text embedding table is empty");
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(ids.size());
    for (const int id : ids) {
        int64_t row = id;
        if (id < 0 || id >= rows) {
            kVCacheLogger().warning("Token ID " + std::to_string(id) + " out of range [0, " +
                                    std::to_string(rows) + "), clamping");
            row = std::clamp<int64_t>(id, 0, rows - 1);
        }
        const auto begin = constants.textEmbedTable.begin() + static_cast<std::ptrdiff_t>(row * rowWidth);
        embeddings.emplace_back(begin, begin + rowWidth);
    }
    return embeddings;
}

// Uses the first latentDim values as a {1, 1, latentDim} sequence input; longer latents are cut.
ml::MultiArray PocketTtsSynthesizer::createSequenceFromLatent(std::span<const float> latent) {
    if (latent.size() < static_cast<size_t>(PocketTtsConstants::latentDim)) {
        fail("PocketTTS latent has " + std::to_string(latent.size()) + " values, expected 32");
    }
    return floats({1, 1, PocketTtsConstants::latentDim}, latent);
}

// Every value gets one fixed bit pattern; used as the first sequence for combined-cache models,
// which also receive bos_emb.
ml::MultiArray PocketTtsSynthesizer::createNaNSequence() {
    ml::MultiArray array({1, 1, PocketTtsConstants::latentDim}, ml::DataType::float32);
    std::fill_n(array.data<float>(), PocketTtsConstants::latentDim,
                std::bit_cast<float>(uint32_t{0x7FC00000}));
    return array;
}

// Unlike the sequence inputs, the BOS embedding is a one-dimensional array of latentDim values.
ml::MultiArray PocketTtsSynthesizer::createBosEmbedding(std::span<const float> bosEmbedding) {
    if (bosEmbedding.size() < static_cast<size_t>(PocketTtsConstants::latentDim)) {
        fail("PocketTTS BOS embedding has " + std::to_string(bosEmbedding.size()) + " values, expected 32");
    }
    return floats({PocketTtsConstants::latentDim}, bosEmbedding);
}

// Returns the first count values as float; float32 contiguous arrays take one memcpy, anything
// else goes through value(), which converts types and follows strides.
std::vector<float> PocketTtsSynthesizer::readFloats(const ml::MultiArray& array, size_t count,
                                                    const std::string& what) {
    if (!array) fail("Missing " + what);
    if (static_cast<size_t>(array.count()) < count) {
        fail("PocketTTS " + what + " holds " + std::to_string(array.count()) + " values, expected at least " +
             std::to_string(count));
    }
    std::vector<float> values(count);
    if (count == 0) return values;
    if (array.dataType() == ml::DataType::float32 && array.isContiguous()) {
        std::memcpy(values.data(), array.data<float>(), count * sizeof(float));
    } else {
        for (size_t i = 0; i < count; ++i)
            values[i] = static_cast<float>(array.value(static_cast<int64_t>(i)));
    }
    return values;
}

}  // namespace vocalith
