/*
 * Picks the models for a synthesis run and generates one text chunk's frames: each step runs the
 * flow-LM on the cache, stops once EOS plus a tail of frames is reached, decodes a latent, turns
 * it into audio through the Mimi decoder and feeds the latent back as the next input.
 * ChunkFrameBudget caps the steps by cache room and a text estimate and, afterwards, tells a cache
 * overrun apart from a text that ended.
 */
#include <algorithm>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

}  // namespace

PocketTtsSynthesizer::GenerationModels PocketTtsSynthesizer::generationModels(
    const PocketTtsModelStore& store) {
    GenerationModels models;
    models.condModel = store.condStep();
    const bool hasPrefill = store.hasCondPrefill();
    models.stepModel = store.flowlmStep();
    models.flowModel = store.flowDecoder();
    models.mimiModel = store.mimiDecoder();
    models.condLayerKeys = store.condStepLayerKeys();
    models.condPrefillLayerKeys = store.condPrefillStepLayerKeys();
    // Batched conditioning needs both the prefill model and its layer keys; otherwise
    // condPrefillModel is just the step model.
    models.useCondPrefill = hasPrefill && models.condPrefillLayerKeys.has_value();
    models.condPrefillModel = models.useCondPrefill ? store.condPrefill() : models.condModel;
    models.flowlmLayerKeys = store.flowLMStepLayerKeys();
    models.mimiKeys = store.mimiDecoderKeys();
    return models;
}

// room is clamped at 0 when conditioning already filled the cache. If conditioning ended 100 slots
// short of kvCacheMaxLen and the text suggests 150 frames, room and frames are both 100.
PocketTtsSynthesizer::ChunkFrameBudget::ChunkFrameBudget(int conditioningEnd, std::string_view chunkText,
                                                         int framesAfterEos)
    : conditioningEnd(conditioningEnd),
      room(std::max(PocketTtsConstants::kvCacheMaxLen - conditioningEnd, 0)),
      frames(std::min(room, estimateMaxFrames(chunkText))),
      tail(framesAfterEos + PocketTtsConstants::extraFramesAfterDetection) {}

// Throws only when the cache, not the estimate, set the frame count. With room 100 and a tail of
// 10, EOS at step 85 passes since 100 ≥ 95, while EOS at step 95 throws since 100 < 105.
void PocketTtsSynthesizer::ChunkFrameBudget::throwIfCacheRanOut(std::optional<int> eosStep) const {
    // Speech that ended is complete even when the estimate cut some of the frames that follow its end;
    // when the cache cut them, the cache ran out before the text was done.
    if (frames == room && (!eosStep || room < *eosStep + tail)) {
        throw PocketTTSError::processingFailed(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at "
            "position " +
            std::to_string(conditioningEnd) + ", capacity " +
            std::to_string(PocketTtsConstants::kvCacheMaxLen));
    }
}

bool PocketTtsSynthesizer::generateChunkFrames(
    KVCacheState& cache, std::string_view chunkText, int framesAfterEos, const GenerationModels& models,
    const PocketTtsConstantsBundle& constants, const ml::MultiArray& bosEmb, float temperature,
    SeededRNG& rng, MimiState& mimiState, const std::stop_token& stop, const std::string& label,
    const std::function<void(std::vector<float>, int)>& emit, KVCacheBuffers* buffers) {
    const ChunkFrameBudget budget(kvCachePosition(cache), chunkText, framesAfterEos);
    // Split-KV models start from the BOS embedding as a latent; others start from
    // createNaNSequence and also get bos_emb in runFlowLMStep.
    ml::MultiArray sequence = models.flowlmLayerKeys.vCacheKeys
                                  ? createSequenceFromLatent(constants.bosEmbedding)
                                  : createNaNSequence();
    std::optional<int> eosStep;
    for (int step = 0; step < budget.frames; ++step) {
        // A stop request returns true, like a chunk that hit EOS, and skips the cache-overrun
        // check.
        if (stop.stop_requested()) return true;
        const auto result =
            runFlowLMStep(sequence, bosEmb, cache, *models.stepModel, models.flowlmLayerKeys, buffers);
        if (!eosStep && result.eosLogit > PocketTtsConstants::eosThreshold) {
            eosStep = step;
            logger().info(label + " EOS at step " + std::to_string(step));
        }
        // The break comes before decoding, so with EOS at step 5 and a tail of 3, steps 0 to 7 are
        // emitted.
        if (eosStep && step >= *eosStep + budget.tail) break;
        const auto latent = flowDecode(result.transformerOut, temperature, *models.flowModel, rng);
        emit(runMimiDecoder(latent, mimiState, *models.mimiModel, models.mimiKeys), step);
        sequence = createSequenceFromLatent(latent);
    }
    if (stop.stop_requested()) return true;
    budget.throwIfCacheRanOut(eosStep);
    return eosStep.has_value();
}

}  // namespace vocalith
