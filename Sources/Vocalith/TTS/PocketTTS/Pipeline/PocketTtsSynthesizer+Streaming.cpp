/*
 * Produces audio frames as a stream fed by a detached worker thread. With aneState placement, a
 * stateful session takes the whole text as one utterance and a worker passes its frames on.
 * Otherwise the text is chunked, and a StreamingGenerator is given constants, voice, models, a
 * fresh Mimi state, the BOS embedding and a seeded RNG. It then generates chunk by chunk, yielding
 * each frame as it comes. When the stream ends, its termination handler either requests stop on
 * the generator or cancels the session. Errors, including hitting a chunk's frame limit, reach the
 * consumer through finish with an exception.
 */
#include <functional>
#include <random>
#include <stop_token>
#include <thread>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace vocalith {

namespace ml = platform::ml;
using Synth = PocketTtsSynthesizer;

namespace {

const AppLogger& streamingLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Everything one stream's generation needs, owned by its one worker job.
struct StreamingGenerator {
    // Takes its parts by value and moves them in; the remaining fields are set by
    // synthesizeStreamingVoiceData before the worker starts.
    StreamingGenerator(PocketTtsConstantsBundle constants, PocketTtsVoiceData voiceData, Synth::GenerationModels models)
        : constants(std::move(constants)), voiceData(std::move(voiceData)), models(std::move(models)) {}

    PocketTtsConstantsBundle constants;
    PocketTtsVoiceData voiceData;
    Synth::GenerationModels models;
    // chunks, mimiState, bosEmb, rng, chunkCount, temperature and language must all be set before
    // generate runs.
    std::vector<Synth::TextChunk> chunks;
    Synth::MimiState mimiState;
    // Each chunk's cache is dead once the chunk ends, so one pair of buffers serves them all.
    Synth::KVCacheBuffers buffers;
    ml::MultiArray bosEmb;
    // Optional so it can be seeded after construction; generateChunk dereferences it, so it must
    // be engaged by then.
    std::optional<SeededRNG> rng;
    // Equals chunks.size(); it serves only for log labels and frame metadata.
    int chunkCount = 0;
    float temperature = PocketTtsConstants::temperature;
    PocketTtsLanguage language = PocketTtsLanguage::english;

    // False when the chunk reached its frame limit before the end of speech.
    bool generateChunk(size_t index, const Synth::FrameStream::Continuation& out, const std::stop_token& stop) {
        // index is below chunks.size(), which generate's loop keeps.
        const auto& chunk = chunks[index];
        const std::string label = "Stream chunk " + std::to_string(index + 1);
        // Mid-sentence chunks skip the sentence-start tidying and the short-text padding in
        // normalizeText.
        const auto normalized = Synth::normalizeText(chunk.text, chunk.isMidSentence, language);
        streamingLogger().info(label + "/" + std::to_string(chunkCount) + ": '" + normalized.text + "'");
        // Empty normalised text gives no tokens, and the tokenizer is not called.
        const auto ids = normalized.text.empty() ? std::vector<int>() : constants.tokenizer.encode(normalized.text);
        // Each chunk starts from a cache filled with the voice and then this chunk's text, so
        // chunks share no attention history; the Mimi state and RNG do carry over.
        auto cache = Synth::prefillKVCache(voiceData, Synth::embedTokens(ids, constants), constants.bosBeforeVoice,
                                           *models.condModel, models.condLayerKeys, models.condPrefillModel.get(),
                                           models.condPrefillLayerKeys, models.useCondPrefill, &buffers);
        return Synth::generateChunkFrames(cache, chunk.text, normalized.framesAfterEos, models, constants, bosEmb, temperature,
                                          *rng, mimiState, stop, label, [&](std::vector<float> samples, int step) {
                                              // The chunk index in each frame is zero-based, while
                                              // the log label counts from one.
                                              out.yield({std::move(samples), step, static_cast<int>(index), chunkCount, std::nullopt});
                                          },
                                          &buffers);
    }

    void generate(const Synth::FrameStream::Continuation& out, const std::stop_token& stop) {
        try {
            std::optional<int> truncated;
            for (size_t index = 0; index < chunks.size(); ++index) {
                // Only the first truncated chunk is recorded, one-based; later chunks still run,
                // so the consumer gets all the audio before the error.
                if (!generateChunk(index, out, stop) && !truncated) truncated = static_cast<int>(index) + 1;
                // Stop is checked between chunks here, and inside a chunk by generateChunkFrames
                // through the same token.
                if (stop.stop_requested()) break;
            }
            // With chunks 2 and 4 of 5 hitting the limit, the message names "chunk 2/5". A stopped
            // stream ends without this error.
            if (truncated && !stop.stop_requested())
                throw PocketTTSError::processingFailed("PocketTTS generation reached the frame limit of chunk " +
                                                       std::to_string(*truncated) + "/" + std::to_string(chunkCount) +
                                                       " before the end of speech");
            out.finish();
        } catch (...) {
            // Any exception, the frame-limit error included, ends the stream with that error
            // instead of losing it on the worker thread.
            out.finish(std::current_exception());
        }
    }
};

// A stream's worker runs on a thread of its own, never on the shared pool: a caller may itself be a
// worker of that pool waiting for the stream, and with every worker such a caller nothing would run.
// The job owns all it touches and always ends (by its stop token at worst), so nobody joins it.
void runDetached(std::function<void()> job) { std::thread(std::move(job)).detach(); }

// The stop source is shared by the termination handler and the worker, so ending the stream from
// the consumer side stops generation.
Synth::FrameStream makeStream(std::shared_ptr<StreamingGenerator> generator) {
    auto [stream, continuation] = Synth::FrameStream::makeStream();
    auto stop = std::make_shared<std::stop_source>();
    continuation.setOnTermination([stop] { stop->request_stop(); });
    // The lambda holds the generator's shared_ptr, keeping it alive until generate returns even
    // after the stream is dropped.
    runDetached([generator, continuation, stop] { generator->generate(continuation, stop->get_token()); });
    return std::move(stream);
}

}  // namespace

// Looks up the voice without a stop token, then follows the same path as custom voice data.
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
    streamingLogger().info("PocketTTS streaming synthesis with custom voice: '" + text + "'");
    // The budget is worked out, and may throw, before any thread starts, so bad settings fail at
    // the call.
    const int64_t position = voiceCachePosition(voiceData);
    const int budget = effectiveMaxTokensPerChunk(maxTokensPerChunk, position);
    if (store->placement() == PocketTtsModelPlacement::aneState) {
        // The whole text is one utterance of a stateful session, whose frames are passed on; a worker
        // keeps the session alive until they end, and dropping the stream cancels it.
        auto session = makeStateSession(voiceData, temperature, seed, language, budget);
        // Enqueueing and then finishing makes the whole text one utterance with no more input to
        // follow.
        session->enqueue(text);
        session->finish();
        auto [stream, continuation] = FrameStream::makeStream();
        // A weak pointer keeps the handler from holding the session alive; the session is
        // cancelled only if the worker still holds it.
        continuation.setOnTermination([weak = std::weak_ptr<PocketTtsSession>(session)] {
            if (const auto live = weak.lock()) live->cancel();
        });
        runDetached([session, continuation] {
            try {
                while (auto frame = session->frames().next())
                    if (!continuation.yield(std::move(*frame))) break;
                continuation.finish();
            } catch (...) {
                continuation.finish(std::current_exception());
            }
        });
        return std::move(stream);
    }

    auto constants = store->constants();
    auto chunks = chunkTextWithMetadata(text, constants.tokenizer, budget,
                                        std::min(budget, PocketTtsConstants::preferredTokensPerChunk), position, language);
    auto generator = std::make_shared<StreamingGenerator>(std::move(constants), voiceData, generationModels(*store));
    generator->chunks = std::move(chunks);
    // Each stream loads its own initial Mimi state, so two streams never share decoder state.
    generator->mimiState = loadMimiInitialState(store->repoDir(), generator->models.mimiKeys);
    generator->bosEmb = createBosEmbedding(generator->constants.bosEmbedding);
    // A given seed makes the run repeatable; without one, two 32-bit random_device draws fill the
    // high and low halves of the seed.
    generator->rng.emplace(seed ? *seed : (uint64_t{std::random_device{}()} << 32) | std::random_device{}());
    generator->chunkCount = static_cast<int>(generator->chunks.size());
    generator->temperature = temperature;
    generator->language = language;
    return makeStream(std::move(generator));
}

}  // namespace vocalith
