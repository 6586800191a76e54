#include <random>
#include <stop_token>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/ThreadPool.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace vocalith {

namespace ml = platform::ml;
using Synth = PocketTtsSynthesizer;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Everything one stream's generation needs, owned by its one worker job.
struct StreamingGenerator {
    StreamingGenerator(PocketTtsConstantsBundle constants, PocketTtsVoiceData voiceData)
        : constants(std::move(constants)), voiceData(std::move(voiceData)) {}

    PocketTtsConstantsBundle constants;
    PocketTtsVoiceData voiceData;
    std::vector<Synth::TextChunk> chunks;
    std::shared_ptr<ml::Model> condModel, condPrefillModel;
    bool useCondPrefill = false;
    std::shared_ptr<ml::Model> stepModel, flowModel, mimiModel;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    Synth::MimiState mimiState;
    ml::MultiArray bosEmb;
    std::optional<SeededRNG> rng;
    int chunkCount = 0;
    float temperature = PocketTtsConstants::temperature;
    PocketTtsLanguage language = PocketTtsLanguage::english;

    // False when the chunk reached its frame limit before the end of speech.
    bool generateChunk(size_t index, const Synth::FrameStream::Continuation& out, const std::stop_token& stop) {
        const auto& chunk = chunks[index];
        const int number = static_cast<int>(index) + 1;
        const auto normalized = Synth::normalizeText(chunk.text, chunk.isMidSentence, language);
        logger().info("Stream chunk " + std::to_string(number) + "/" + std::to_string(chunkCount) + ": '" + normalized.text + "'");
        const auto ids = normalized.text.empty() ? std::vector<int>() : constants.tokenizer.encode(normalized.text);
        const auto embeddings = Synth::embedTokens(ids, constants);
        auto cache = Synth::prefillKVCache(voiceData, embeddings, constants.bosBeforeVoice, *condModel, condLayerKeys,
                                           condPrefillModel.get(), condPrefillLayerKeys, useCondPrefill);
        const int position = Synth::kvCachePosition(cache);
        const int room = std::max(PocketTtsConstants::kvCacheMaxLen - position, 0);
        const int budget = std::min(room, Synth::estimateMaxFrames(chunk.text));
        ml::MultiArray sequence = flowlmLayerKeys.vCacheKeys ? Synth::createSequenceFromLatent(constants.bosEmbedding)
                                                             : Synth::createNaNSequence();
        const int stopDistance = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
        std::optional<int> eosStep;
        bool ended = false;
        for (int step = 0; step < budget; ++step) {
            if (stop.stop_requested()) return true;
            const auto result = Synth::runFlowLMStep(sequence, bosEmb, cache, *stepModel, flowlmLayerKeys);
            if (!eosStep && result.eosLogit > PocketTtsConstants::eosThreshold) {
                eosStep = step;
                logger().info("Stream chunk " + std::to_string(number) + " EOS at step " + std::to_string(step));
            }
            if (eosStep && step >= *eosStep + stopDistance) {
                ended = true;
                break;
            }
            const auto latent = Synth::flowDecode(result.transformerOut, temperature, *flowModel, *rng);
            auto samples = Synth::runMimiDecoder(latent, mimiState, *mimiModel, mimiKeys);
            out.yield({std::move(samples), step, static_cast<int>(index), chunkCount, std::nullopt});
            sequence = Synth::createSequenceFromLatent(latent);
        }
        if (stop.stop_requested()) return true;
        const bool speechEndedInTime = ended || (eosStep && *eosStep + stopDistance <= budget);
        if (speechEndedInTime) return true;
        if (budget == room)
            throw PocketTTSError::processingFailed(
                "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position " +
                std::to_string(position) + ", capacity " + std::to_string(PocketTtsConstants::kvCacheMaxLen));
        return false;
    }

    void generate(const Synth::FrameStream::Continuation& out, const std::stop_token& stop) {
        try {
            std::optional<int> truncated;
            for (size_t index = 0; index < chunks.size(); ++index) {
                if (!generateChunk(index, out, stop) && !truncated) truncated = static_cast<int>(index) + 1;
                if (stop.stop_requested()) break;
            }
            if (truncated && !stop.stop_requested())
                throw PocketTTSError::processingFailed("PocketTTS generation reached the frame limit of chunk " +
                                                       std::to_string(*truncated) + "/" + std::to_string(chunkCount) +
                                                       " before the end of speech");
            out.finish();
        } catch (...) {
            out.finish(std::current_exception());
        }
    }
};

Synth::FrameStream makeStream(std::shared_ptr<StreamingGenerator> generator) {
    auto [stream, continuation] = Synth::FrameStream::makeStream();
    auto stop = std::make_shared<std::stop_source>();
    continuation.setOnTermination([stop] { stop->request_stop(); });
    ThreadPool::shared().post([generator, continuation, stop] { generator->generate(continuation, stop->get_token()); });
    return std::move(stream);
}

}  // namespace

Synth::FrameStream PocketTtsSynthesizer::synthesizeStreaming(const std::string& text, const std::string& voice,
                                                             float temperature, std::optional<uint64_t> seed,
                                                             int maxTokensPerChunk, const PocketTtsLanguage& language) {
    const auto store = requireModelStore();
    const auto voiceData = store->voiceData(voice);
    return synthesizeStreamingVoiceData(text, voiceData, temperature, seed, maxTokensPerChunk, language);
}

Synth::FrameStream PocketTtsSynthesizer::synthesizeStreamingVoiceData(const std::string& text,
                                                                      const PocketTtsVoiceData& voiceData,
                                                                      float temperature, std::optional<uint64_t> seed,
                                                                      int maxTokensPerChunk,
                                                                      const PocketTtsLanguage& language) {
    const auto store = requireModelStore();
    logger().info("PocketTTS streaming synthesis with custom voice: '" + text + "'");
    const int64_t position = voiceCachePosition(voiceData);
    const int budget = effectiveMaxTokensPerChunk(maxTokensPerChunk, position);
    if (store->placement() == PocketTtsModelPlacement::aneState)
        throw PocketTTSError::processingFailed("PocketTTS streaming on the `.aneState` placement is not available in this build");

    auto generator = std::make_shared<StreamingGenerator>(store->constants(), voiceData);
    generator->chunks = chunkTextWithMetadata(text, generator->constants.tokenizer, budget,
                                              std::min(budget, PocketTtsConstants::preferredTokensPerChunk), position, language);
    generator->condModel = store->condStep();
    const bool hasPrefill = store->hasCondPrefill();
    generator->stepModel = store->flowlmStep();
    generator->flowModel = store->flowDecoder();
    generator->mimiModel = store->mimiDecoder();
    generator->condLayerKeys = store->condStepLayerKeys();
    generator->condPrefillLayerKeys = store->condPrefillStepLayerKeys();
    generator->useCondPrefill = hasPrefill && generator->condPrefillLayerKeys.has_value();
    generator->condPrefillModel = generator->useCondPrefill ? store->condPrefill() : generator->condModel;
    generator->flowlmLayerKeys = store->flowLMStepLayerKeys();
    generator->mimiKeys = store->mimiDecoderKeys();
    generator->mimiState = loadMimiInitialState(store->repoDir(), generator->mimiKeys);
    generator->bosEmb = createBosEmbedding(generator->constants.bosEmbedding);
    generator->rng.emplace(seed ? *seed : (uint64_t{std::random_device{}()} << 32) | std::random_device{}());
    generator->chunkCount = static_cast<int>(generator->chunks.size());
    generator->temperature = temperature;
    generator->language = language;
    return makeStream(std::move(generator));
}

}  // namespace vocalith
