/*
 * Owns the LuxTts engine's lifetime and turns text, phonemes or token ids into audio conditioned
 * on a prompt clip. A mutex guards the model store, the synthesizer and a lazily built G2p front
 * end; each request copies them under the lock and works outside it. Every entry point ends in
 * synthesizeContinuation. It makes one pass or cuts the tokens into balanced spans, each voiced
 * with the previous span's audio as its prompt. A span is re-drawn with new seeds while it holds
 * more pauses than its text allows, then trimmed and crossfaded onto the output.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsManager.hpp"

#include <cmath>
#include <cstdio>

#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsContinuation.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"

namespace vocalith {
namespace fs = std::filesystem;
using C = LuxTtsConstants;

namespace {

// The best pass of a span so far while re-drawing.
struct SpanPass {
    // The pass a span keeps, its speech runs, how many re-draws were made and the spurious pauses
    // still in it.
    LuxTtsSynthesisResult result;
    LuxTtsContinuation::SpeechRuns speech;
    int redraws = 0;
    int residualPauses = 0;
};

// Formats a value with one decimal for log and error text; 4.96 gives "5.0".
std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

LuxTtsManager::LuxTtsManager(std::optional<fs::path> directory, std::string variant,
                             std::optional<platform::ml::ComputeUnits> computeUnitsOverride,
                             LuxTtsModelStore::ModelLoader loader)
    : directory_(std::move(directory)),
      variant_(std::move(variant)),
      computeUnitsOverride_(computeUnitsOverride),
      loader_(std::move(loader)) {}

LuxTtsManager::~LuxTtsManager() = default;

// Creates a manager with the default loader and runs initialize() on it before handing it back.
std::unique_ptr<LuxTtsManager> LuxTtsManager::downloadAndCreate(
    std::optional<fs::path> cacheDirectory, std::string variant,
    std::optional<platform::ml::ComputeUnits> computeUnitsOverride) {
    auto manager =
        std::make_unique<LuxTtsManager>(std::move(cacheDirectory), std::move(variant), computeUnitsOverride);
    manager->initialize();
    return manager;
}

bool LuxTtsManager::isAvailable() const {
    const std::lock_guard guard(lock_);
    return synthesizer_.has_value();
}

// Returns at once when a synthesizer exists. The store loads outside the lock, which is held only
// to check first and then to publish the store and its synthesizer.
void LuxTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    {
        const std::lock_guard guard(lock_);
        if (synthesizer_) return;
    }
    auto store = std::make_shared<LuxTtsModelStore>(directory_, variant_, computeUnitsOverride_, loader_);
    store->loadIfNeeded(progressHandler);
    {
        const std::lock_guard guard(lock_);
        store_ = store;
        synthesizer_.emplace(AppLogger("LuxTtsSynthesizer"), store);
    }
    logger_.info("LuxTTS ready (variant: " + variant_ + ")");
}

// Detaches the store and synthesizer under the lock, then unloads the store outside it; the G2p
// front end is kept.
void LuxTtsManager::cleanup() {
    std::shared_ptr<LuxTtsModelStore> store;
    {
        const std::lock_guard guard(lock_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

std::shared_ptr<LuxTtsModelStore> LuxTtsManager::currentStore() const {
    const std::lock_guard guard(lock_);
    // Throws notInitialized before initialize() and after cleanup().
    if (!store_) throw LuxTtsError::notInitialized();
    return store_;
}

// Places count pauses at the centres of count equal slices, so 2 gives 0.25 and 0.75; zero or a
// negative count gives none.
std::vector<double> LuxTtsManager::evenPausePositions(int count) {
    std::vector<double> positions;
    for (int i = 0; i < count; ++i) positions.push_back((i + 0.5) / count);
    return positions;
}

// Phonemizes the text and the prompt transcript with the shared G2p, then tokenizes both; pause
// positions come from the raw text's ellipses, quotes and brackets.
LuxTtsSynthesisResult LuxTtsManager::synthesize(const std::string& text, const fs::path& promptAudio,
                                                const std::string& promptText, float speed, uint64_t seed,
                                                int maxRedraws, std::stop_token stop) {
    const auto store = currentStore();
    std::shared_ptr<const LuxTtsG2p> g2p;
    {
        const std::lock_guard guard(lock_);
        g2p = g2p_;
    }
    if (!g2p) {
        // Built outside the lock: parsing the lexicon takes a while. A concurrent first request may build
        // its own; the first one kept wins.
        auto built = std::make_shared<const LuxTtsG2p>();
        const std::lock_guard guard(lock_);
        if (!g2p_) g2p_ = std::move(built);
        g2p = g2p_;
    }
    const auto tokenizer = store->tokenizer();
    const std::vector<int> tokenIds = tokenizer->tokenIds(g2p->phonemize(text));
    const std::vector<int> promptTokenIds = tokenizer->tokenIds(g2p->phonemize(promptText));
    return synthesizeContinuation(tokenIds, promptAudio, promptTokenIds, speed, seed, maxRedraws,
                                  LuxTtsContinuation::textPausePositions(text), stop);
}

// No raw text is available here, so extraPauseAllowance pauses are spread evenly and then assigned
// to spans by position.
LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(const std::string& phonemes,
                                                        const fs::path& promptAudio,
                                                        const std::string& promptPhonemes, float speed,
                                                        uint64_t seed, int maxRedraws,
                                                        int extraPauseAllowance, std::stop_token stop) {
    const auto tokenizer = currentStore()->tokenizer();
    const std::vector<int> tokenIds = tokenizer->tokenIds(phonemes);
    const std::vector<int> promptTokenIds = tokenizer->tokenIds(promptPhonemes);
    return synthesizeContinuation(tokenIds, promptAudio, promptTokenIds, speed, seed, maxRedraws,
                                  evenPausePositions(extraPauseAllowance), stop);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeTokenIds(const std::vector<int>& tokenIds,
                                                        const fs::path& promptAudio,
                                                        const std::vector<int>& promptTokenIds, float speed,
                                                        uint64_t seed, int maxRedraws,
                                                        int extraPauseAllowance, std::stop_token stop) {
    return synthesizeContinuation(tokenIds, promptAudio, promptTokenIds, speed, seed, maxRedraws,
                                  evenPausePositions(extraPauseAllowance), stop);
}

// Copies the store and synthesizer under the lock so that every pass below runs without holding
// it.
LuxTtsSynthesisResult LuxTtsManager::synthesizeContinuation(const std::vector<int>& tokenIds,
                                                            const fs::path& promptAudio,
                                                            const std::vector<int>& promptTokenIds,
                                                            float speed, uint64_t seed, int maxRedraws,
                                                            const std::vector<double>& extraPausePositions,
                                                            const std::stop_token& stop) {
    std::shared_ptr<LuxTtsModelStore> store;
    std::optional<LuxTtsSynthesizer> synthesizer;
    {
        const std::lock_guard guard(lock_);
        store = store_;
        synthesizer = synthesizer_;
    }
    if (!store || !synthesizer) throw LuxTtsError::notInitialized();

    const AudioConverter converter(C::melSampleRate, false);
    std::vector<float> prompt;
    try {
        // The prompt is resampled to melSampleRate, and any load failure becomes
        // invalidPromptAudio naming the file.
        prompt = converter.resampleAudioFile(promptAudio);
    } catch (const std::exception& error) {
        throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " + error.what());
    }
    // Only maxPromptSamples samples count toward the prompt frames, while all of the transcript's
    // tokens count toward the rate, so a longer clip is logged as a warning.
    if (prompt.size() > static_cast<size_t>(C::maxPromptSamples))
        logger_.warning("LuxTTS prompt is " +
                        oneDecimal(static_cast<double>(prompt.size()) / C::melSampleRate) +
                        " s; only the first " + oneDecimal(C::maxPromptSeconds) +
                        " s condition the model while the whole " +
                        "transcript sets the duration ratio \u2014 trim the clip and transcript to match");

    const auto tokenizer = store->tokenizer();
    LuxTtsContinuation::TokenSet pauseTokenIds, boundaryTokenIds;
    LuxTtsContinuation::tokenSets(tokenizer->tokenToId(), pauseTokenIds, boundaryTokenIds);
    const int promptFrames = LuxTtsMelExtractor::frameCount(
        static_cast<int>(std::min<size_t>(prompt.size(), C::maxPromptSamples)));
    const int promptTokens = static_cast<int>(std::min<size_t>(promptTokenIds.size(), INT32_MAX));
    const int textTokens = static_cast<int>(std::min<size_t>(tokenIds.size(), INT32_MAX));

    // One pass is made when the text fits one span and prompt, text and one more token fit
    // maxTokens. For a prompt of at least 128 samples, the frames estimated at the prompt's rate
    // must also fit maxFrames and the last vocoder bucket. For example, 300 frames over 50 prompt
    // tokens and 80 text tokens at speed 1 give ceil(480) = 480, and 780 ≤ 1024 with 480 ≤ 555
    // keeps one pass.
    bool single = textTokens <= C::continuationSpanTokens &&
                  static_cast<long long>(promptTokens) + textTokens + 1 <= C::maxTokens;
    if (single && prompt.size() >= 128 && promptTokens > 0 && speed > 0) {
        const double generated =
            std::ceil(static_cast<double>(promptFrames) / promptTokens * textTokens / speed);
        single = promptFrames + generated <= C::maxFrames && generated <= C::vocoderBuckets.back();
    }
    std::vector<std::vector<int>> spans;
    if (single) {
        if (!tokenIds.empty()) spans.push_back(tokenIds);
        // An empty text still makes its one pass, which reports it.
        else
            spans.push_back({});
    } else {
        const int maxSpan = LuxTtsContinuation::maxSpanTokens(promptFrames, promptTokens, speed);
        const double rate = static_cast<double>(promptFrames) / std::max(promptTokens, 1);
        // A rate above maxPromptFramesPerToken, a NaN rate or spans shorter than minimumSpanTokens
        // refuse the request with inputTooLong.
        if (!(rate <= C::maxPromptFramesPerToken) || maxSpan < C::minimumSpanTokens)
            throw LuxTtsError::inputTooLong(
                "prompt yields " + oneDecimal(rate) + " mel frames per token (plausible " + "\u2264 " +
                std::to_string(static_cast<int>(C::maxPromptFramesPerToken)) + ") at speed " +
                LuxTtsSynthesizer::shortestFloat(speed) + ", " + "leaving spans of " +
                std::to_string(maxSpan) + " tokens (minimum " + std::to_string(C::minimumSpanTokens) +
                "); trim prompt silence or check that " + "the transcript matches the clip");
        spans = LuxTtsContinuation::chunks(tokenIds, maxSpan, boundaryTokenIds);
        logger_.info("LuxTTS continuation synthesis: " + std::to_string(textTokens) + " target tokens in " +
                     std::to_string(spans.size()) + " balanced spans (\u2264 " + std::to_string(maxSpan) +
                     " tokens each)");
    }
    std::vector<int> spanLengths;
    for (const auto& span : spans) spanLengths.push_back(static_cast<int>(span.size()));
    const std::vector<int> allowances =
        LuxTtsContinuation::spanPauseAllowances(spanLengths, extraPausePositions);

    LuxTtsSynthesisResult total;
    total.sampleRate = C::outputSampleRate;
    // Spans are empty only when an empty text went the span route; the result is empty audio at
    // the output rate.
    if (spans.empty()) return total;

    std::vector<int> currentPromptTokens = promptTokenIds;
    std::vector<float> currentPrompt = std::move(prompt);
    const size_t spanCount = spans.size();
    for (size_t k = 0; k < spanCount; ++k) {
        const std::vector<int>& span = spans[k];
        // A span may hold its share of the extra pauses plus the pauses its own punctuation
        // implies.
        const int allowed =
            allowances[k] + LuxTtsContinuation::expectedPauseCount(span, pauseTokenIds, boundaryTokenIds);
        const std::string label = "span " + std::to_string(k + 1) + "/" + std::to_string(spanCount);
        // Only the first span takes the requested speed; later spans run at 1 with the previous
        // span's audio as their prompt.
        const float spanSpeed = k == 0 ? speed : 1.0f;
        // Seeds step by continuationSeedStride per span and by one per re-draw, so span k draws
        // from seed + 64k onward.
        const uint64_t spanSeed = seed + C::continuationSeedStride * k;
        // Spurious pauses are the inner gaps beyond allowed, never negative.
        const auto spurious = [&](const LuxTtsContinuation::SpeechRuns& runs, int sampleRate) {
            return std::max(LuxTtsContinuation::innerPauseCount(runs, sampleRate) - allowed, 0);
        };

        checkCancellation(stop);
        SpanPass best;
        best.result = synthesizer->synthesize(currentPromptTokens, span, currentPrompt, spanSpeed, spanSeed);
        best.speech = LuxTtsContinuation::speechRuns(best.result.samples, best.result.sampleRate);
        best.residualPauses = spurious(best.speech, best.result.sampleRate);
        // Re-draws until a pass has no spurious pause or maxRedraws attempts are spent; only a
        // strictly better pass replaces the kept one, so on a tie the earlier pass stays.
        if (best.residualPauses >= 1 && maxRedraws > 0) {
            int attempt = 1;
            for (;; ++attempt) {
                logger_.info("LuxTTS " + label + ": " + std::to_string(best.residualPauses) +
                             " spurious pause(s) beyond the " + std::to_string(allowed) +
                             " the text allows; re-drawing (attempt " + std::to_string(attempt) + ")");
                checkCancellation(stop);
                LuxTtsSynthesisResult again =
                    synthesizer->synthesize(currentPromptTokens, span, currentPrompt, spanSpeed,
                                            spanSeed + static_cast<uint64_t>(attempt));
                auto speech = LuxTtsContinuation::speechRuns(again.samples, again.sampleRate);
                const int count = spurious(speech, again.sampleRate);
                if (count < best.residualPauses) {
                    best.result = std::move(again);
                    best.speech = std::move(speech);
                    best.residualPauses = count;
                }
                if (best.residualPauses == 0 || attempt >= maxRedraws) break;
            }
            best.redraws = attempt;
            if (best.residualPauses >= 1)
                logger_.warning("LuxTTS " + label + ": " + std::to_string(best.residualPauses) +
                                " spurious pause(s) remain after " + std::to_string(attempt) +
                                " re-draws; keeping the cleanest pass");
        }

        // With one span the kept pass is returned untrimmed, at the synthesizer's rate, with its
        // re-draw and pause counts.
        if (spanCount == 1) {
            best.result.redraws = best.redraws;
            best.result.residualPauses = best.residualPauses;
            return best.result;
        }

        const auto& samples = best.result.samples;
        const int sampleRate = best.result.sampleRate;
        // A 30 ms margin, 1440 samples at 48000 Hz, pads the speech on both sides and is also the
        // crossfade length.
        const long long margin =
            static_cast<long long>(std::floor(sampleRate * C::continuationCrossfadeSeconds));
        const long long window = best.speech.windowSize;
        long long head = 0;
        long long end = static_cast<long long>(samples.size());
        // Later spans drop leading silence before their first run, less the margin. Spans before
        // the last drop trailing silence after their last run unless they end in pause
        // punctuation, whose silence is kept. end never moves before head.
        if (!best.speech.runs.empty()) {
            if (k > 0) head = std::max(0LL, window * best.speech.runs.front().start - margin);
            if (k + 1 < spanCount &&
                !LuxTtsContinuation::endsWithPausePunctuation(span, pauseTokenIds, boundaryTokenIds))
                end = std::min(end, window * best.speech.runs.back().end + margin);
            end = std::max(end, head);
        }
        LuxTtsContinuation::appendWithCrossfade(std::span<const float>(samples).subspan(head, end - head),
                                                total.samples, static_cast<int>(margin));

        if (k + 1 < spanCount) {
            std::vector<float> nextPrompt;
            // The next prompt must be at melSampleRate, so the untrimmed pass is resampled if
            // needed, then fit to exactly its generated frames.
            if (sampleRate == C::melSampleRate || samples.empty()) {
                nextPrompt = samples;
            } else {
                try {
                    nextPrompt = converter.resample(samples, sampleRate);
                } catch (const std::exception& error) {
                    throw LuxTtsError::inferenceFailed("continuation prompt resample", error.what());
                }
            }
            LuxTtsContinuation::fitPromptLength(nextPrompt, best.result.generatedFrames);
            currentPrompt = std::move(nextPrompt);
            // The span's tokens become the next prompt's transcript.
            currentPromptTokens = span;
        }
        // Prompt frames come from the first span only, while generated frames, re-draws and
        // residual pauses add up over all spans.
        if (k == 0) total.promptFrames = best.result.promptFrames;
        total.generatedFrames += best.result.generatedFrames;
        total.redraws += best.redraws;
        total.residualPauses += best.residualPauses;
    }
    total.featuresLength = total.promptFrames + total.generatedFrames;
    return total;
}

}  // namespace vocalith
