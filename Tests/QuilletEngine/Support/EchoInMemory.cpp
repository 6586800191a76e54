/*
 * Runs the echo clean-up fully in memory. It measures lag points between microphone and reference,
 * then cancels, appending each cleaned piece to one vector returned with the result. The vector
 * overload first wraps each array as a track.
 */
#include "QuilletEngine/Support/EchoInMemory.hpp"

namespace quillet::test {

EchoCleaned cleanInMemory(const Echo::AudioSampleSource& mic, const Echo::AudioSampleSource& reference) {
    const std::vector<Echo::LagPoint> points = Echo::lagPoints(mic, reference);
    EchoCleaned cleaned;
    cleaned.samples.reserve(static_cast<std::size_t>(mic.sampleCount()));
    cleaned.result = Echo::cancel(mic, reference, points, [&](const std::vector<float>& piece) {
        cleaned.samples.insert(cleaned.samples.end(), piece.begin(), piece.end());
    });
    return cleaned;
}

EchoCleaned cleanInMemory(const std::vector<float>& mic, const std::vector<float>& reference) {
    return cleanInMemory(track(mic), track(reference));
}

}  // namespace quillet::test
