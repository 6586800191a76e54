/*
 * Gives blocking synthesis on top of the streaming path. synthesize resolves the voice through the
 * model store and hands the result to synthesizeVoiceData. synthesizeVoiceData drains the frame
 * stream into one sample buffer and counts the frames. It then applies post-processing when
 * de-essing is asked for and encodes the samples as WAV. Timing and duration are logged through a
 * function-local logger that is built on first use.
 */
#include <chrono>
#include <cstdio>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/Shared/AudioPostProcessor.hpp"

namespace vocalith {

namespace {

// The static is built once, on first call, and shared by every later call.
const AppLogger& oneShotLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Formats a value with two decimals, so 3.456 becomes "3.46"; snprintf cuts anything longer than
// the buffer.
std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const std::string& text, const std::string& voice,
                                                                       float temperature, std::optional<uint64_t> seed,
                                                                       bool deEss, int maxTokensPerChunk,
                                                                       const PocketTtsLanguage& language,
                                                                       std::stop_token stop) {
    // The stop token reaches the voice lookup too, so cancelling can interrupt voice loading as
    // well as generation.
    const auto voiceData = requireModelStore()->voiceData(voice, stop);
    return synthesizeVoiceData(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language, stop);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesizeVoiceData(
    const std::string& text, const PocketTtsVoiceData& voiceData, float temperature, std::optional<uint64_t> seed,
    bool deEss, int maxTokensPerChunk, const PocketTtsLanguage& language, std::stop_token stop) {
    oneShotLogger().info("PocketTTS synthesizing with custom voice: '" + text + "'");
    const auto start = std::chrono::steady_clock::now();
    // The stop token is not given to the stream here; it is checked on each call to next.
    auto stream = synthesizeStreamingVoiceData(text, voiceData, temperature, seed, maxTokensPerChunk, language);
    SynthesisResult result;
    // Leaving by an exception drops the stream, which stops generation.
    while (auto frame = stream.next(stop)) {
        // Frames are appended in the order the stream yields them, so samples run chunk by chunk
        // and frame by frame.
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    oneShotLogger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                  twoDecimals(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) + "s");
    const auto rate = static_cast<float>(PocketTtsConstants::audioSampleRate);
    // Post-processing edits the samples in place before encoding, so result.samples and
    // result.audio hold the same audio.
    if (deEss) AudioPostProcessor::applyTtsPostProcessing(result.samples, rate, -3.0f, false);
    result.audio = AudioWAV::data(result.samples, rate, true);
    // The duration is the sample count over the rate, so 48000 samples at 24000 per second log
    // "2.00s".
    oneShotLogger().info("Audio duration: " + twoDecimals(static_cast<double>(result.samples.size()) / rate) + "s");
    return result;
}

}  // namespace vocalith
