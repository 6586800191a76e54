#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include <random>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace vocalith {

namespace ml = platform::ml;
using Synth = PocketTtsSynthesizer;

namespace {

const AppLogger& sessionLogger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}

const AppLogger& synthesizerLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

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
    Synth::KVCacheState voiceKVSnapshot;
    ml::MultiArray bosEmb;
    float temperature = PocketTtsConstants::temperature;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    int maxTokensPerChunk = 1;
    int voiceCachePosition = 0;
    Synth::MimiState mimiState;
    std::optional<SeededRNG> rng;
};

PocketTtsSession::PocketTtsSession(std::shared_ptr<Generation> generation)
    : PocketTtsSession(std::move(generation), FrameStream::makeStream(), TextStream::makeStream()) {}

PocketTtsSession::PocketTtsSession(std::shared_ptr<Generation> generation,
                                   std::pair<FrameStream, FrameStream::Continuation> frames,
                                   std::pair<TextStream, TextStream::Continuation> text)
    : generation_(std::move(generation)), frames_(std::move(frames.first)), frameContinuation_(std::move(frames.second)),
      textStream_(std::move(text.first)), textContinuation_(std::move(text.second)) {}

PocketTtsSession::~PocketTtsSession() {
    cancel();
    worker_.reset();
}

void PocketTtsSession::enqueue(const std::string& text) { textContinuation_.yield(text); }

void PocketTtsSession::finish() { textContinuation_.finish(); }

void PocketTtsSession::cancel() {
    stop_.request_stop();
    textContinuation_.finish();
    std::unique_lock lock(mutex_);
    endedCondition_.wait(lock, [this] { return ended_ || !worker_; });
}

void PocketTtsSession::start() {
    // However the frames end, the text queue closes with them, so later text is dropped.
    frameContinuation_.setOnTermination([stop = stop_, text = textContinuation_] {
        stop.request_stop();
        text.finish();
    });
    worker_ = std::make_unique<SerialQueue>("PocketTtsSession");
    worker_->async([this] {
        generateLoop();
        std::lock_guard lock(mutex_);
        ended_ = true;
        endedCondition_.notify_all();
    });
}

void PocketTtsSession::generateLoop() {
    const auto stop = stop_.get_token();
    auto& g = *generation_;
    int utterance = 0;
    try {
        while (!stop.stop_requested()) {
            std::optional<std::string> text;
            try {
                text = textStream_.next(stop);
            } catch (const CancellationError&) {
                break;
            }
            if (!text) break;
            const std::string piece = trimmed(*text);
            if (piece.empty()) continue;
            const auto chunks = Synth::chunkTextWithMetadata(piece, g.constants.tokenizer, g.maxTokensPerChunk,
                                                             std::min(g.maxTokensPerChunk, PocketTtsConstants::preferredTokensPerChunk),
                                                             g.voiceCachePosition, g.language);
            const int count = static_cast<int>(chunks.size());
            sessionLogger().info("Session enqueued '" + piece + "', " + std::to_string(count) + " chunk(s)");
            std::optional<int> truncated;
            for (int index = 0; index < count && !stop.stop_requested(); ++index)
                if (!generateChunk(chunks[static_cast<size_t>(index)], index, count, utterance) && !truncated) truncated = index + 1;
            // Speech cut at the frame limit is no finished utterance: the session reports it and ends.
            if (truncated && !stop.stop_requested())
                throw PocketTTSError::processingFailed("PocketTTS generation reached the frame limit of chunk " +
                                                       std::to_string(*truncated) + "/" + std::to_string(count) +
                                                       " of utterance " + std::to_string(utterance) +
                                                       " before the end of speech");
            ++utterance;
        }
        frameContinuation_.finish();
    } catch (...) {
        frameContinuation_.finish(std::current_exception());
    }
}

bool PocketTtsSession::generateChunk(const Synth::TextChunk& chunk, int chunkIndex, int chunkCount, int utteranceIndex) {
    auto& g = *generation_;
    const auto normalized = Synth::normalizeText(chunk.text, chunk.isMidSentence, g.language);
    const std::string label = "Session chunk " + std::to_string(chunkIndex);
    sessionLogger().info(label + ": '" + normalized.text + "'");
    const auto ids = normalized.text.empty() ? std::vector<int>() : g.constants.tokenizer.encode(normalized.text);
    auto state = Synth::cloneKVCacheState(g.voiceKVSnapshot);
    Synth::conditionTextRows(Synth::embedTokens(ids, g.constants), state, *g.models.condModel, g.models.condLayerKeys,
                             g.models.condPrefillModel.get(), g.models.condPrefillLayerKeys, g.models.useCondPrefill);
    return Synth::generateChunkFrames(state, chunk.text, normalized.framesAfterEos, g.models, g.constants, g.bosEmb,
                                      g.temperature, *g.rng, g.mimiState, stop_.get_token(), label,
                                      [&](std::vector<float> samples, int step) {
                                          frameContinuation_.yield({std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
                                      });
}

std::shared_ptr<PocketTtsSession> PocketTtsSynthesizer::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                                    std::optional<uint64_t> seed,
                                                                    const PocketTtsLanguage& language) {
    const auto store = requireModelStore();
    if (store->placement() == PocketTtsModelPlacement::aneState)
        throw PocketTTSError::processingFailed("PocketTTS sessions on the `.aneState` placement are not available in this build");
    auto generation = std::make_shared<PocketTtsSession::Generation>(store->constants(), generationModels(*store));
    auto& g = *generation;
    g.mimiState = loadMimiInitialState(store->repoDir(), g.models.mimiKeys);
    g.bosEmb = createBosEmbedding(g.constants.bosEmbedding);
    g.rng.emplace(seed ? *seed : (uint64_t{std::random_device{}()} << 32) | std::random_device{}());
    // The voice alone, conditioned once; every chunk starts from a copy.
    g.voiceKVSnapshot = prefillKVCache(voiceData, {}, g.constants.bosBeforeVoice, *g.models.condModel, g.models.condLayerKeys,
                                       g.models.condPrefillModel.get(), g.models.condPrefillLayerKeys, g.models.useCondPrefill);
    g.voiceCachePosition = kvCachePosition(g.voiceKVSnapshot);
    synthesizerLogger().info("Session voice prefill at position " + std::to_string(g.voiceCachePosition));
    g.maxTokensPerChunk = effectiveMaxTokensPerChunk(PocketTtsConstants::maxTokensPerChunk, g.voiceCachePosition);
    g.temperature = temperature;
    g.language = language;
    std::shared_ptr<PocketTtsSession> session(new PocketTtsSession(std::move(generation)));
    session->start();
    return session;
}

}  // namespace vocalith
