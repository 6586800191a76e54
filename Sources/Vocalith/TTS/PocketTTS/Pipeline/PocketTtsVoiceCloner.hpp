#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsVoiceData.hpp"

namespace vocalith {

// Turns a short recording into an audio-prompt voice through a Mimi encoder, and keeps such voices in
// headerless float files.
class PocketTtsVoiceCloner {
public:
    PocketTtsVoiceCloner() = delete;

    static constexpr int sampleRate = 24000;
    static constexpr int frameSize = 1920;
    static constexpr int encoderInputSamples = 240000;
    static constexpr int maxVoiceFrames = 125;
    static constexpr double minDurationSeconds = 1.0;
    static constexpr double maxDurationSeconds = 10.0;

    // Maps the shared encoder's conditioning into a pack's own: both 1024 x 32, row-major.
    struct SpeakerProjection {
        std::vector<float> encoderRecoverPinv;
        std::vector<float> targetProj;
    };

    static PocketTtsVoiceData cloneVoiceFile(const std::filesystem::path& audioFile, const platform::ml::Model& encoder,
                                             const std::optional<SpeakerProjection>& projection);
    static PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::ml::Model& encoder,
                                         const std::optional<SpeakerProjection>& projection);
    static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& url);
    static PocketTtsVoiceData loadVoice(const std::filesystem::path& url);

    // Element (0, i, j) for i < frames, j < embDim, frame after frame. Throws processingFailed for an
    // array that is not float16/float32 of rank 3, or too small for the frames asked.
    static std::vector<float> extractConditioning(const platform::ml::MultiArray& output, int64_t frames, int64_t embDim);
    static std::vector<float> reproject(const std::vector<float>& conditioning, int64_t frames,
                                        const SpeakerProjection& projection);

private:
    static std::vector<float> loadAudio(const std::filesystem::path& url);
};

}  // namespace vocalith
