/*
 * Drives incremental speech synthesis on one worker queue. Text pieces arrive through an async
 * stream; each is trimmed, split into token-bounded chunks, and every chunk is generated into
 * audio frames that are yielded onto the frame stream. Two paths share that loop. The IO path
 * clones a voice KV cache conditioned once at session creation and runs it through synthesizer
 * helpers. The stateful placement builds an engine and a voice snapshot at the first chunk and
 * resets to that snapshot for every chunk. The Mimi decoder state and the random generator sit in
 * the shared Generation and run on across chunks and utterances; the factories fill a Generation,
 * wrap it in a session and start it.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace vocalith {

namespace ml = platform::ml;
using Synth = PocketTtsSynthesizer;

namespace {

// Function-local static: it is built once on first use, even when first calls overlap.
const AppLogger& sessionLogger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}

const AppLogger& synthesizerLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Strips leading and trailing ASCII whitespace. Example: for "  hi\n", first is 2 and last is 3,
// so substr(2, 2) gives "hi". An empty or all-blank string gives empty, which generateLoop skips
// without counting an utterance.
std::string trimmed(const std::string& text) {
    constexpr const char* blanks = " \t\n\r\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

// What the worker owns: read-only models and constants, the voice cache it copies per chunk, and the
// Mimi state and noise that run on across the whole session.
struct PocketTtsSession::Generation {
    Generation(PocketTtsConstantsBundle constants, Synth::GenerationModels models)
        : constants(std::move(constants)), models(std::move(models)) {}

    PocketTtsConstantsBundle constants;
    Synth::GenerationModels models;
    // IO path only: makeSession fills it from the voice alone, and generateChunk clones it for
    // each chunk so it is never modified.
    Synth::KVCacheState voiceKVSnapshot;
    // For each chunk's copy of the voice cache, never for the snapshot, which outlives every chunk.
    Synth::KVCacheBuffers chunkBuffers;
    ml::MultiArray bosEmb;
    float temperature = PocketTtsConstants::temperature;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    // Placeholder; both factories overwrite it before the worker starts.
    int maxTokensPerChunk = 1;
    // Cache position after the voice prefill, passed to chunking so that text chunks are sized
    // around the voice.
    int voiceCachePosition = 0;
    Synth::MimiState mimiState;
    // Emplaced by the factories; both chunk paths dereference it, so it must be set before
    // start().
    std::optional<SeededRNG> rng;
    // The stateful placement: its models and voice; the engine and voice snapshot are made at the first
    // chunk.
    std::optional<PocketTtsStateModels> stateModels;
    std::optional<PocketTtsVoiceData> stateVoiceData;
    // Created lazily by the first stateful chunk and reused by every later one.
    std::unique_ptr<PocketTtsStateEngine> stateEngine;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshot;
};

// Delegates with freshly made frame and text streams, each paired with its continuation.
PocketTtsSession::PocketTtsSession(std::shared_ptr<Generation> generation)
    : PocketTtsSession(std::move(generation), FrameStream::makeStream(), TextStream::makeStream()) {}

PocketTtsSession::PocketTtsSession(std::shared_ptr<Generation> generation,
                                   std::pair<FrameStream, FrameStream::Continuation> frames,
                                   std::pair<TextStream, TextStream::Continuation> text)
    : generation_(std::move(generation)),
      frames_(std::move(frames.first)),
      frameContinuation_(std::move(frames.second)),
      textStream_(std::move(text.first)),
      textContinuation_(std::move(text.second)) {}

// cancel() first makes the worker leave its loop and waits for it; only then is the queue
// released.
PocketTtsSession::~PocketTtsSession() {
    cancel();
    worker_.reset();
}

void PocketTtsSession::enqueue(const std::string& text) {
    textContinuation_.yield(text);
}

void PocketTtsSession::finish() {
    textContinuation_.finish();
}

// Requests stop for the loops, finishes the text stream so a blocked next() returns, then waits
// until the worker's task has set ended_. If start() never ran, worker_ is null and the wait
// returns at once.
void PocketTtsSession::cancel() {
    stop_.request_stop();
    textContinuation_.finish();
    std::unique_lock lock(mutex_);
    endedCondition_.wait(lock, [this] { return ended_ || !worker_; });
}

// Called once by each factory right after construction. The termination handler captures copies of
// the stop source and text continuation rather than this, so it does not reach into the session's
// own members.
void PocketTtsSession::start() {
    // However the frames end, the text queue closes with them, so later text is dropped.
    frameContinuation_.setOnTermination([stop = stop_, text = textContinuation_] {
        stop.request_stop();
        text.finish();
    });
    worker_ = std::make_unique<SerialQueue>("PocketTtsSession");
    // The task captures this; the destructor relies on cancel() seeing ended_ before any member is
    // destroyed.
    worker_->async([this] {
        generateLoop();
        std::lock_guard lock(mutex_);
        ended_ = true;
        endedCondition_.notify_all();
    });
}

// Each text item is one utterance, and only non-blank pieces advance the utterance index. The
// frame stream ends normally when text ends or stop is requested, and ends with the thrown error
// otherwise.
void PocketTtsSession::generateLoop() {
    const auto stop = stop_.get_token();
    auto& g = *generation_;
    int utterance = 0;
    try {
        while (!stop.stop_requested()) {
            std::optional<std::string> text;
            try {
                // A cancelled wait throws CancellationError, which is treated as a normal end
                // rather than an error.
                text = textStream_.next(stop);
            } catch (const CancellationError&) {
                break;
            }
            // An empty optional means the text stream was finished.
            if (!text) break;
            const std::string piece = trimmed(*text);
            if (piece.empty()) continue;
            // The hard limit is maxTokensPerChunk; the preferred size is the smaller of that and
            // the preferred constant.
            const auto chunks = Synth::chunkTextWithMetadata(
                piece, g.constants.tokenizer, g.maxTokensPerChunk,
                std::min(g.maxTokensPerChunk, PocketTtsConstants::preferredTokensPerChunk),
                g.voiceCachePosition, g.language);
            const int count = static_cast<int>(chunks.size());
            sessionLogger().info("Session enqueued '" + piece + "', " + std::to_string(count) + " chunk(s)");
            // Holds the 1-based number of the first truncated chunk. Later chunks still run.
            // Example: if chunk indices 1 and 3 hit the limit, truncated stays 2 and the error is
            // thrown after the loop.
            std::optional<int> truncated;
            for (int index = 0; index < count && !stop.stop_requested(); ++index)
                if (!generateChunk(chunks[static_cast<size_t>(index)], index, count, utterance) && !truncated)
                    truncated = index + 1;
            // Speech cut at the frame limit is no finished utterance: the session reports it and ends.
            if (truncated && !stop.stop_requested())
                throw PocketTTSError::processingFailed(
                    "PocketTTS generation reached the frame limit of chunk " + std::to_string(*truncated) +
                    "/" + std::to_string(count) + " of utterance " + std::to_string(utterance) +
                    " before the end of speech");
            ++utterance;
        }
        frameContinuation_.finish();
    } catch (...) {
        // Any exception, the frame-limit error included, closes the frame stream with that error.
        frameContinuation_.finish(std::current_exception());
    }
}

bool PocketTtsSession::generateChunk(const Synth::TextChunk& chunk, int chunkIndex, int chunkCount,
                                     int utteranceIndex) {
    auto& g = *generation_;
    // Stateful sessions are dispatched first, so the IO-model check below never applies to them.
    if (g.stateModels) return generateChunkStateful(chunk, chunkIndex, chunkCount, utteranceIndex);
    if (!g.models.condModel || !g.models.stepModel || !g.models.flowModel)
        throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    const auto normalized = Synth::normalizeText(chunk.text, chunk.isMidSentence, g.language);
    const std::string label = "Session chunk " + std::to_string(chunkIndex);
    sessionLogger().info(label + ": '" + normalized.text + "'");
    const auto ids =
        normalized.text.empty() ? std::vector<int>() : g.constants.tokenizer.encode(normalized.text);
    // Cloned into the chunk buffers so the snapshot stays untouched for the next chunk.
    auto state = Synth::cloneKVCacheState(g.voiceKVSnapshot, &g.chunkBuffers);
    Synth::conditionTextRows(Synth::embedTokens(ids, g.constants), state, *g.models.condModel,
                             g.models.condLayerKeys, g.models.condPrefillModel.get(),
                             g.models.condPrefillLayerKeys, g.models.useCondPrefill, &g.chunkBuffers);
    return Synth::generateChunkFrames(
        state, chunk.text, normalized.framesAfterEos, g.models, g.constants, g.bosEmb, g.temperature, *g.rng,
        g.mimiState, stop_.get_token(), label,
        [&](std::vector<float> samples, int step) {
            // Each decoded frame carries its step, chunk and utterance indices so the consumer can
            // place it.
            frameContinuation_.yield({std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
        },
        &g.chunkBuffers);
}

bool PocketTtsSession::generateChunkStateful(const Synth::TextChunk& chunk, int chunkIndex, int chunkCount,
                                             int utteranceIndex) {
    auto& g = *generation_;
    const int layers = g.language.transformerLayers();
    // The layer count comes from the language; the engine is built once and kept for the whole
    // session.
    if (!g.stateEngine) g.stateEngine = std::make_unique<PocketTtsStateEngine>(*g.stateModels, layers);
    auto& engine = *g.stateEngine;
    // The voice snapshot is made once. It is either the voice file's own cache converted to fp16,
    // or a prefill from zero: one bos_before_voice row followed by promptLength rows of 1024
    // floats. Example: promptLength 3 gives 4096 floats and a prefill count of 4. With
    // promptLength 0, the zeroed engine itself is captured.
    if (!g.stateVoiceSnapshot) {
        if (!g.stateVoiceData)
            throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
        const auto& voice = *g.stateVoiceData;
        if (voice.cacheSnapshot) {
            g.stateVoiceSnapshot = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, layers);
        } else {
            engine.resetToZero();
            if (voice.promptLength >= 1) {
                if (!g.constants.bosBeforeVoice || g.constants.bosBeforeVoice->size() != 1024)
                    throw PocketTTSError::processingFailed(
                        "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the "
                        "language pack.");
                voice.checkPrompt();
                std::vector<float> flat(*g.constants.bosBeforeVoice);
                flat.insert(
                    flat.end(), voice.audioPrompt.begin(),
                    voice.audioPrompt.begin() + static_cast<std::ptrdiff_t>(voice.promptLength) * 1024);
                engine.prefill(flat, voice.promptLength + 1);
            }
            g.stateVoiceSnapshot = engine.captureSnapshot();
        }
        sessionLogger().info("Session state voice snapshot ready at position " +
                             std::to_string(static_cast<int>(g.stateVoiceSnapshot->position)));
    }
    const auto normalized = Synth::normalizeText(chunk.text, chunk.isMidSentence, g.language);
    const std::string label = "Session chunk " + std::to_string(chunkIndex) + " (state)";
    sessionLogger().info(label + ": '" + normalized.text + "'");
    const auto ids =
        normalized.text.empty() ? std::vector<int>() : g.constants.tokenizer.encode(normalized.text);
    std::vector<float> flat;
    for (const auto& row : Synth::embedTokens(ids, g.constants))
        flat.insert(flat.end(), row.begin(), row.end());
    // Every chunk starts from the voice snapshot, so no chunk sees the text of an earlier one.
    engine.reset(*g.stateVoiceSnapshot);
    engine.prefill(flat, static_cast<int>(ids.size()));
    const float end = engine.position();
    // A non-finite position falls back to kvCacheMaxLen. A finite one is clamped to ±1e6 so the
    // cast to int stays in range; 57.0 gives 57.
    const int conditioningEnd = std::isfinite(end) ? static_cast<int>(std::clamp(end, -1e6f, 1e6f))
                                                   : PocketTtsConstants::kvCacheMaxLen;
    sessionLogger().info("State KV prefilled to position " + std::to_string(conditioningEnd));
    // Sizes the frame budget and the post-EOS tail from the conditioning end, the chunk text and
    // the normalized framesAfterEos.
    const Synth::ChunkFrameBudget budget(conditioningEnd, chunk.text, normalized.framesAfterEos);
    // The BOS embedding is the first input; each frame's latent becomes the next step's input.
    std::vector<float> sequence = g.constants.bosEmbedding;
    std::optional<int> eosStep;
    const auto stop = stop_.get_token();
    for (int step = 0; step < budget.frames; ++step) {
        // A stop returns true, so a cancelled chunk is never reported as truncated.
        if (stop.stop_requested()) return true;
        const auto noise = SeededRNG::noiseVector(*g.rng, g.temperature);
        auto [latent, logit] = engine.generateFrame(sequence, noise);
        // EOS is recorded only once, at the first logit above the threshold.
        if (!eosStep && logit > PocketTtsConstants::eosThreshold) {
            eosStep = step;
            sessionLogger().info(label + " EOS at step " + std::to_string(step));
        }
        // After EOS, budget.tail more frames are decoded. Example: with EOS at step 40 and a tail
        // of 3, steps 40 to 42 are decoded and step 43 breaks.
        if (eosStep && step >= *eosStep + budget.tail) break;
        auto samples = Synth::runMimiDecoder(latent, g.mimiState, *g.models.mimiModel, g.models.mimiKeys);
        frameContinuation_.yield({std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
        sequence = std::move(latent);
    }
    if (stop.stop_requested()) return true;
    budget.throwIfCacheRanOut(eosStep);
    // True only when EOS was seen; running out of budget without it reports truncation.
    return eosStep.has_value();
}

// No voice prefill happens here; the stateful engine does it at the session's first chunk.
std::shared_ptr<PocketTtsSession> PocketTtsSynthesizer::makeStateSession(const PocketTtsVoiceData& voiceData,
                                                                         float temperature,
                                                                         std::optional<uint64_t> seed,
                                                                         const PocketTtsLanguage& language,
                                                                         int maxTokensPerChunk) {
    const auto store = requireModelStore();
    GenerationModels models;
    auto constants = store->constants();
    const auto stateModels = store->stateModels();
    models.mimiModel = store->mimiDecoder();
    models.mimiKeys = store->mimiDecoderKeys();
    const auto root = store->repoDir();
    auto generation = std::make_shared<PocketTtsSession::Generation>(std::move(constants), std::move(models));
    auto& g = *generation;
    g.mimiState = loadMimiInitialState(root, g.models.mimiKeys);
    g.bosEmb = createBosEmbedding(g.constants.bosEmbedding);
    // Without a seed, two random_device draws fill the high and low 32 bits of the 64-bit seed.
    g.rng.emplace(seed ? *seed : (uint64_t{std::random_device{}()} << 32) | std::random_device{}());
    g.temperature = temperature;
    g.language = language;
    // Checked at its full width: a voice file's offset narrowed first could wrap back into range.
    const int64_t position = voiceCachePosition(voiceData);
    g.maxTokensPerChunk = effectiveMaxTokensPerChunk(maxTokensPerChunk, position);
    // Narrowed only after the token limit was computed from the full-width position.
    g.voiceCachePosition = static_cast<int>(position);
    g.stateModels = stateModels;
    g.stateVoiceData = voiceData;
    // Constructed with new because the constructor is private to this friend class.
    std::shared_ptr<PocketTtsSession> session(new PocketTtsSession(std::move(generation)));
    // Started before it is returned, so the worker is already waiting when the caller enqueues
    // text.
    session->start();
    return session;
}

std::shared_ptr<PocketTtsSession> PocketTtsSynthesizer::makeSession(const PocketTtsVoiceData& voiceData,
                                                                    float temperature,
                                                                    std::optional<uint64_t> seed,
                                                                    const PocketTtsLanguage& language) {
    const auto store = requireModelStore();
    // The aneState placement takes the stateful path, always with the default token limit.
    if (store->placement() == PocketTtsModelPlacement::aneState)
        return makeStateSession(voiceData, temperature, seed, language,
                                PocketTtsConstants::maxTokensPerChunk);
    // Constants first, then the models: the order decides which not-loaded error a caller sees.
    PocketTtsConstantsBundle constants = store->constants();
    Synth::GenerationModels models = generationModels(*store);
    auto generation = std::make_shared<PocketTtsSession::Generation>(std::move(constants), std::move(models));
    auto& g = *generation;
    g.mimiState = loadMimiInitialState(store->repoDir(), g.models.mimiKeys);
    g.bosEmb = createBosEmbedding(g.constants.bosEmbedding);
    g.rng.emplace(seed ? *seed : (uint64_t{std::random_device{}()} << 32) | std::random_device{}());
    // The voice alone, conditioned once; every chunk starts from a copy.
    g.voiceKVSnapshot = prefillKVCache(voiceData, {}, g.constants.bosBeforeVoice, *g.models.condModel,
                                       g.models.condLayerKeys, g.models.condPrefillModel.get(),
                                       g.models.condPrefillLayerKeys, g.models.useCondPrefill);
    // Read back from the snapshot, it bounds both chunking and the per-chunk token limit.
    g.voiceCachePosition = kvCachePosition(g.voiceKVSnapshot);
    synthesizerLogger().info("Session voice prefill at position " + std::to_string(g.voiceCachePosition));
    g.maxTokensPerChunk =
        effectiveMaxTokensPerChunk(PocketTtsConstants::maxTokensPerChunk, g.voiceCachePosition);
    g.temperature = temperature;
    g.language = language;
    std::shared_ptr<PocketTtsSession> session(new PocketTtsSession(std::move(generation)));
    session->start();
    return session;
}

}  // namespace vocalith
