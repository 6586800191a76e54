/*
 * Turns one chunk and a stream state held by the caller into a speech probability, the next state
 * and at most one speechStart or speechEnd event. It checks the configuration and the state's
 * sample counts, then runs the model through processChunk. A probability at or above the speech
 * threshold opens speech. One below the negative threshold starts a pending silence. Speech closes
 * once that silence reaches minSilenceDuration. Chunks must come in order, each with the state
 * returned for the previous one.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Vocalith/VAD/VadManager.hpp"

namespace vocalith {

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int64_t timeResolution) {
    config.validate();
    const int64_t n = static_cast<int64_t>(chunk.size());
    // The state comes back from the caller: counts no stream can reach are refused rather than computed
    // with, which could overflow. The bound is millions of years of audio.
    constexpr int64_t limit = int64_t{1} << 60;
    // A missing value passes; otherwise it must lie in 0...high, so a pending silence never ends
    // past the samples already processed and never starts past its own end.
    const auto within = [](std::optional<int64_t> value, int64_t high) { return !value || (*value >= 0 && *value <= high); };
    if (state.processedSamples < 0 || state.processedSamples > limit || n > limit ||
        !within(state.tempEndSample, state.processedSamples) ||
        !within(state.tempStartSample, state.tempEndSample.value_or(state.processedSamples))) {
        throw std::invalid_argument("VadStreamState: sample counts out of range");
    }
    const VadResult chunkResult = processChunk(chunk, state.modelState);
    const float p = chunkResult.probability;
    const int64_t before = state.processedSamples;
    const int64_t after = before + n;

    // With no negativeThreshold, a manager threshold of 0.5 and the default offset of 0.15, speech
    // is 0.5 and negative is 0.35.
    const float speech = config.speechThreshold(config_.defaultThreshold);
    const float negative = config.effectiveNegativeThreshold(speech);
    const int64_t padding = VadSegmentationConfig::samples(config.speechPadding);
    const int64_t minSilence = VadSegmentationConfig::samples(config.minSilenceDuration);

    VadStreamResult result;
    result.probability = p;
    result.state = state;
    result.state.modelState = chunkResult.outputState;
    result.state.processedSamples = after;
    VadStreamState& next = result.state;

    std::optional<VadStreamEvent> event;
    if (p >= speech) {
        if (!next.triggered) {
            // The start is pulled back by the padding and clamped at 0: a first speech chunk
            // beginning at 4096 with 1600 samples of padding reports 2496.
            event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<int64_t>(0, before - padding), {}};
            next.triggered = true;
        }
        next.tempEndSample.reset();
        next.tempStartSample.reset();
    } else if (!(p >= negative) && next.triggered) {  // NaN counts as silence
        if (!next.tempEndSample) {
            next.tempEndSample = after;
            next.tempStartSample = before;
        }
        // Silence counts from the end of the first silent chunk. With 4096-sample chunks, 12000
        // samples of minSilence and silence starting at 4096, the end event comes at the fourth
        // silent chunk (20480 - 8192 = 12288) and reports 4096 + 1600 = 5696.
        if (after - *next.tempEndSample >= minSilence) {
            // The speech ended where the first silent chunk began, whatever the lengths of later chunks.
            const int64_t silenceStart = next.tempStartSample.value_or(*next.tempEndSample - n);
            event = VadStreamEvent{VadStreamEvent::Kind::speechEnd, std::max<int64_t>(0, silenceStart + padding), {}};
            next.triggered = false;
            next.tempEndSample.reset();
            next.tempStartSample.reset();
        }
    }

    if (event && returnSeconds) {
        // The exponent is clamped to ±12 decimal places; with resolution 1, sample 5696 gives
        // 0.356 s, reported as 0.4.
        const double scale = std::pow(10.0, static_cast<double>(std::clamp<int64_t>(timeResolution, -12, 12)));
        event->time = std::round(static_cast<double>(event->sampleIndex) / sampleRate * scale) / scale;
    }
    result.event = event;
    return result;
}

}  // namespace vocalith
