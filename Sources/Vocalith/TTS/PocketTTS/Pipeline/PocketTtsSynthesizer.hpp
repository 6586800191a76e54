#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/AsyncStream.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace vocalith {

class PocketTtsModelStore;
class PocketTtsSession;

// The engine's synthesis steps: static operations over values their caller owns.
class PocketTtsSynthesizer {
  public:
    PocketTtsSynthesizer() = delete;

    // ---- Text preparation and chunking ----

    struct TextChunk {
        std::string text;  // as cut from the cleaned input, not yet normalised
        // A later piece of a sentence that had to be cut.
        bool isMidSentence = false;
        bool operator==(const TextChunk&) const = default;
    };

    struct NormalizedText {
        std::string text;
        int framesAfterEos = 0;
    };

    static const std::unordered_set<std::string>& abbreviations();
    static const std::unordered_set<std::string>& frenchAbbreviations();

    static NormalizedText normalizeText(std::string_view text, bool isMidSentence,
                                        const PocketTtsLanguage& language);
    static std::vector<std::string> splitSentences(std::string_view text, const PocketTtsLanguage& language);
    static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
    static std::vector<std::string> splitAtWordBoundaries(std::string_view text,
                                                          const SentencePieceTokenizer& tokenizer,
                                                          int maxTokens,
                                                          std::optional<int64_t> voiceCachePosition,
                                                          const PocketTtsLanguage& language);
    static std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                           const SentencePieceTokenizer& tokenizer,
                                                           int maxTokens,
                                                           std::optional<int64_t> voiceCachePosition,
                                                           const PocketTtsLanguage& language);
    // The entry point of chunking: chunks within the token budget and, with a voice position, the cache.
    static std::vector<TextChunk> chunkTextWithMetadata(std::string_view text,
                                                        const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens, std::optional<int> preferredMaxTokens,
                                                        std::optional<int64_t> voiceCachePosition,
                                                        const PocketTtsLanguage& language);
    // Throws PocketTTSError (processingFailed) for a budget below 1 or a position outside 0...510.
    static int effectiveMaxTokensPerChunk(int requested, int64_t voiceCachePosition);
    static int64_t voiceCachePosition(const PocketTtsVoiceData& voice);
    static int estimateRequiredCacheFrames(std::string_view text);
    static int estimateMaxFrames(std::string_view text);

    // ---- KV cache and flow-LM step ----

    // One transformer's key/value cache. Copies share the arrays; `cloneKVCacheState` makes an independent
    // one.
    struct KVCacheState {
        // Per layer: the combined [2, 1, 512, 16, 64] cache, or the [1, 512, 16, 64] key cache when split.
        std::vector<platform::ml::MultiArray> caches;
        std::optional<std::vector<platform::ml::MultiArray>> vCaches;
        // Per layer: [1], the number of cache rows filled.
        std::vector<platform::ml::MultiArray> positions;
    };

    // Two sets of cache arrays that a run of model calls writes its new cache into by turns, so that each
    // call reuses memory instead of receiving a new cache. A state stepped with buffers holds their arrays
    // (the arrays it held before are read, never written) and stays valid until the buffers step another
    // state: keep one per run of chunks, and none for a state that must outlive the next chunk.
    struct KVCacheBuffers {
        KVCacheState sets[2];
    };

    struct FlowLMStepResult {
        platform::ml::MultiArray transformerOut;
        float eosLogit = 0;
    };

    // Failures below are PocketTTSError (processingFailed) unless a model or array raises its own.
    // With buffers, the three below build the state in the arrays of the buffers' first set.
    static KVCacheState emptyKVCacheState(int layers, bool splitKV, KVCacheBuffers* buffers = nullptr);
    static KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers,
                                                 bool splitKV, KVCacheBuffers* buffers = nullptr);
    static KVCacheState cloneKVCacheState(const KVCacheState& state, KVCacheBuffers* buffers = nullptr);
    static void validateKVCacheCapacity(int64_t currentPosition, int64_t additionalPositions);
    static int kvCachePosition(const KVCacheState& state);
    // [1, 1, dim] holding values[offset ..< offset + dim]; fails when the slice leaves `values`.
    static platform::ml::MultiArray createConditioningToken(std::span<const float> values, size_t offset,
                                                            int dim);
    static void addCacheInputs(platform::ml::FeatureProvider::Dictionary& inputs, const KVCacheState& state,
                               int layers);
    static void extractCacheOutputs(const platform::ml::FeatureProvider& output, KVCacheState& state,
                                    const PocketTtsLayerKeys& layerKeys, const std::string& modelLabel);
    // Options that have `model` write the cache outputs named by `layerKeys` into the set of `buffers`
    // that `state` does not hold; none without buffers, and none for an output whose description does not
    // fix the shape of the array it replaces.
    static platform::ml::PredictionOptions cacheOutputBackings(const KVCacheState& state,
                                                               KVCacheBuffers* buffers,
                                                               const platform::ml::Model& model,
                                                               const PocketTtsLayerKeys& layerKeys);
    static void runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state,
                               const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys,
                               KVCacheBuffers* buffers = nullptr);
    static FlowLMStepResult runFlowLMStep(const platform::ml::MultiArray& sequence,
                                          const platform::ml::MultiArray& bosEmb, KVCacheState& state,
                                          const platform::ml::Model& model,
                                          const PocketTtsLayerKeys& layerKeys,
                                          KVCacheBuffers* buffers = nullptr);
    // The voice (snapshot, or start marker and prompt frames), then the chunk's text, pushed into a new
    // cache. The batched path runs when `useFastPrefill` and both prefill model and keys are given.
    static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                       const std::vector<std::vector<float>>& textEmbeddings,
                                       const std::optional<std::vector<float>>& bosBeforeVoice,
                                       const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys,
                                       const platform::ml::Model* prefillModel,
                                       const std::optional<PocketTtsLayerKeys>& prefillLayerKeys,
                                       bool useFastPrefill, KVCacheBuffers* buffers = nullptr);
    // The chunk's text rows pushed on top of an already conditioned cache (batched when the prefill model
    // and keys are given and `useFastPrefill`).
    static void conditionTextRows(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                                  const platform::ml::Model& model, const PocketTtsLayerKeys& layerKeys,
                                  const platform::ml::Model* prefillModel,
                                  const std::optional<PocketTtsLayerKeys>& prefillLayerKeys,
                                  bool useFastPrefill, KVCacheBuffers* buffers = nullptr);
    // Out-of-range ids are clamped with a warning.
    static std::vector<std::vector<float>> embedTokens(const std::vector<int>& ids,
                                                       const PocketTtsConstantsBundle& constants);
    static platform::ml::MultiArray createSequenceFromLatent(std::span<const float> latent);
    static platform::ml::MultiArray createNaNSequence();
    static platform::ml::MultiArray createBosEmbedding(std::span<const float> bosEmbedding);

    // ---- Flow decoding ----

    // One frame's latent (32 values) from the transformer output and temperature-scaled noise drawn from
    // `rng`, in one call of the fused flow decoder.
    template <class Generator>
    static std::vector<float> flowDecode(const platform::ml::MultiArray& transformerOut, float temperature,
                                         const platform::ml::Model& model, Generator& rng) {
        const auto noise = SeededRNG::noiseVector(rng, temperature);
        return flowDecodeWithNoise(transformerOut, noise, model);
    }
    static std::vector<float> flowDecodeWithNoise(const platform::ml::MultiArray& transformerOut,
                                                  std::span<const float> noise,
                                                  const platform::ml::Model& model);

    // ---- Mimi decoder ----

    // The decoder's state inputs by name. Copies share the arrays; a frame replaces entries, never writes
    // into one.
    struct MimiState {
        std::map<std::string, platform::ml::MultiArray> tensors;
    };

    // Zeros, or the pack's "constants_bin/mimi_init_state/<name>.bin" of exactly the state's size; a file of
    // another size is an error. Throws PocketTTSError or a filesystem error.
    static MimiState loadMimiInitialState(const std::filesystem::path& languageFolder,
                                          const PocketTtsMimiKeys& mimiKeys);
    // One frame: 1920 samples from a latent, with the state carried to the next frame.
    static std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state,
                                             const platform::ml::Model& model,
                                             const PocketTtsMimiKeys& mimiKeys);

    // The first `count` values of a model output as float32, whatever its element type and strides;
    // fails naming `what` when the array is missing or holds fewer values.
    static std::vector<float> readFloats(const platform::ml::MultiArray& array, size_t count,
                                         const std::string& what);

    // ---- Streaming synthesis ----

    struct AudioFrame {
        std::vector<float> samples;  // 1920 samples at 24 kHz
        int frameIndex = 0;          // within its chunk
        int chunkIndex = 0;
        int chunkCount = 0;
        std::optional<int> utteranceIndex;  // set by text-in sessions only
    };
    using FrameStream = AsyncStream<AudioFrame>;

    // Setup runs in the caller and throws; generation runs on a worker, and its errors end the stream
    // after the frames already produced. Dropping the stream stops generation before its next step. A
    // chunk that reaches its frame limit before the end of speech is generated to its limit, and the
    // stream then ends with an error after all chunks, so that truncated speech is never a success.
    // Both need the model-store context.
    static FrameStream synthesizeStreaming(const std::string& text, const std::string& voice,
                                           float temperature, std::optional<uint64_t> seed,
                                           int maxTokensPerChunk, const PocketTtsLanguage& language);
    static FrameStream synthesizeStreamingVoiceData(const std::string& text,
                                                    const PocketTtsVoiceData& voiceData, float temperature,
                                                    std::optional<uint64_t> seed, int maxTokensPerChunk,
                                                    const PocketTtsLanguage& language);

    // ---- Generation shared by streams and sessions ----

    // The store's models and keys for the non-stateful placements, read in the order setup reports them.
    struct GenerationModels {
        std::shared_ptr<platform::ml::Model> condModel, condPrefillModel, stepModel, flowModel, mimiModel;
        bool useCondPrefill = false;
        PocketTtsLayerKeys condLayerKeys, flowlmLayerKeys;
        std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
        PocketTtsMimiKeys mimiKeys;
    };
    static GenerationModels generationModels(const PocketTtsModelStore& store);

    // A chunk's frame bound once its text is conditioned into the cache up to `conditioningEnd`: the
    // room the cache has left, or the estimate of `chunkText` when that is smaller; its speech ends
    // `tail` steps after the end of speech.
    struct ChunkFrameBudget {
        ChunkFrameBudget(int conditioningEnd, std::string_view chunkText, int framesAfterEos);
        // After the frame loop: throws when the cache set the bound and cut the speech or its tail, as
        // the cache ran out before the text was done. Speech the estimate cut is the caller's to judge.
        void throwIfCacheRanOut(std::optional<int> eosStep) const;

        int conditioningEnd;
        int room;
        int frames;
        int tail;
    };

    // The frames of one chunk whose text is already conditioned into `cache`: steps until a fixed tail
    // after the end of speech, within the cache room and the estimate of `chunkText`. Returns false when
    // the estimate ran out before the end of speech; throws when the cache did. A stop request ends it
    // quietly before the next step. `label` starts its log lines ("Stream chunk 1").
    static bool generateChunkFrames(KVCacheState& cache, std::string_view chunkText, int framesAfterEos,
                                    const GenerationModels& models, const PocketTtsConstantsBundle& constants,
                                    const platform::ml::MultiArray& bosEmb, float temperature, SeededRNG& rng,
                                    MimiState& mimiState, const std::stop_token& stop,
                                    const std::string& label,
                                    const std::function<void(std::vector<float> samples, int step)>& emit,
                                    KVCacheBuffers* buffers = nullptr);

    // ---- One-shot synthesis ----

    struct SynthesisResult {
        std::vector<uint8_t> audio;  // a complete WAV file: 16-bit PCM, mono, 24 kHz, peak-normalised
        std::vector<float> samples;  // what was encoded into `audio`
        int frameCount = 0;
        std::optional<int> eosStep;  // always absent here
    };

    // The whole text as one WAV. A stop request ends generation and throws CancellationError: audio cut
    // short by a cancellation is never returned as the finished text. Need the model-store context.
    static SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                                      std::optional<uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                      const PocketTtsLanguage& language, std::stop_token stop = {});
    static SynthesisResult synthesizeVoiceData(const std::string& text, const PocketTtsVoiceData& voiceData,
                                               float temperature, std::optional<uint64_t> seed, bool deEss,
                                               int maxTokensPerChunk, const PocketTtsLanguage& language,
                                               std::stop_token stop = {});

    // ---- Sessions ----

    // A running text-in session for one voice: the voice is conditioned into a cache once, here. Needs
    // the model-store context; the session keeps the store's models after the context ends.
    static std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                         float temperature, std::optional<uint64_t> seed,
                                                         const PocketTtsLanguage& language);

    // The session of the stateful placement: the voice is made into a state snapshot at its first chunk.
    static std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData,
                                                              float temperature, std::optional<uint64_t> seed,
                                                              const PocketTtsLanguage& language,
                                                              int maxTokensPerChunk);

    // ---- Model-store context ----

    // Runs `operation` with `store` as the calling thread's model store, restoring the previous one after.
    // Work the operation hands to other threads carries the store along itself.
    template <class Operation>
    static auto withModelStore(std::shared_ptr<PocketTtsModelStore> store, Operation&& operation) {
        const ContextBinding binding(std::move(store));
        return operation();
    }
    // The bound store; processingFailed when there is none.
    static std::shared_ptr<PocketTtsModelStore> requireModelStore();

  private:
    class ContextBinding {
      public:
        explicit ContextBinding(std::shared_ptr<PocketTtsModelStore> store);
        ~ContextBinding();
        ContextBinding(const ContextBinding&) = delete;
        ContextBinding& operator=(const ContextBinding&) = delete;

      private:
        std::shared_ptr<PocketTtsModelStore> previous_;
    };
};

}  // namespace vocalith
