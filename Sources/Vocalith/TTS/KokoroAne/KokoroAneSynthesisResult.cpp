/*
 * Measures a result's audio length and joins the per-chunk results of one input, in order, into a
 * single result.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneSynthesisResult.hpp"

#include <algorithm>

namespace vocalith {

double KokoroAneSynthesisResult::durationSeconds() const {
    // A rate of zero or less gives 0 instead of a division by zero; 48000 samples at 24000 Hz give
    // 2.0 s.
    if (sampleRate <= 0) return 0.0;
    return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
}

KokoroAneSynthesisResult KokoroAneSynthesisResult::concatenating(const std::vector<KokoroAneSynthesisResult>& results) {
    KokoroAneSynthesisResult joined;
    // An empty list returns the defaults, including usedFastVocoder false, which std::all_of over
    // no results would otherwise make true.
    if (results.empty()) return joined;
    // Only the first result's rate is taken; the other results' rates are not compared.
    joined.sampleRate = results.front().sampleRate;
    std::size_t sampleCount = 0;
    // Counting first lets one reserve hold every sample before anything is appended.
    for (const auto& result : results) sampleCount += result.samples.size();
    joined.samples.reserve(sampleCount);
    for (const auto& result : results) {
        joined.samples.insert(joined.samples.end(), result.samples.begin(), result.samples.end());
        joined.encoderTokens += result.encoderTokens;
        joined.acousticFrames += result.acousticFrames;
        joined.inputIds.insert(joined.inputIds.end(), result.inputIds.begin(), result.inputIds.end());
        joined.predictedDurations.insert(joined.predictedDurations.end(), result.predictedDurations.begin(),
                                         result.predictedDurations.end());
        joined.timings += result.timings;
    }
    joined.usedFastVocoder =
        std::all_of(results.begin(), results.end(), [](const auto& result) { return result.usedFastVocoder; });
    return joined;
}

}  // namespace vocalith
