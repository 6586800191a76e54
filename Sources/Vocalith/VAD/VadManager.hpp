#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/VAD/VadConfig.hpp"
#include "Vocalith/VAD/VadError.hpp"
#include "Vocalith/VAD/VadResult.hpp"
#include "Vocalith/VAD/VadSegment.hpp"
#include "Vocalith/VAD/VadSegmentationConfig.hpp"
#include "Vocalith/VAD/VadState.hpp"
#include "Vocalith/VAD/VadStreamResult.hpp"
#include "Vocalith/VAD/VadStreamState.hpp"

namespace vocalith {

// The recurrent voice activity model over 256 ms chunks of 16 kHz audio: chunk probabilities, whole-signal
// segmentation and streaming speech-start/speech-end events. The recurrent state stays with the caller, so
// one manager serves any number of signals; calls may come from several threads.
class VadManager {
public:
    static constexpr int64_t chunkSize = 4096;
    static constexpr int64_t sampleRate = 16000;

    // Loads (downloading when needed) from the default base folder.
    explicit VadManager(const VadConfig& config = VadConfig::defaults(),
                        const DownloadProgressHandler& progressHandler = {});
    // The same under a base folder given by the caller: the model is looked for in <folder>/Models/silero-vad.
    VadManager(const VadConfig& config, const std::filesystem::path& modelDirectory,
               const DownloadProgressHandler& progressHandler = {});
    // Adopts a loaded model; cannot fail.
    VadManager(const VadConfig& config, std::shared_ptr<platform::ml::Model> vadModel);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const { return vadModel_ != nullptr; }
    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }

    // One chunk (fitted to 4096 samples) with the state of the previous one (none: the initial state).
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
    // One result per 4096-sample chunk of the signal, the state threaded through.
    std::vector<VadResult> process(std::span<const float> samples);
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const platform::audio::PcmBuffer& buffer);
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);

    // Speech segments of a whole signal.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaults());
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaults()) const;
    std::vector<std::vector<float>> segmentSpeechAudio(
        std::span<const float> samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaults());

    // Streaming events: feed chunks in order, each with the state returned for the previous one. A state
    // whose counts no stream can reach throws std::invalid_argument, as does an invalid configuration.
    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaults(),
                                          bool returnSeconds = false, int64_t timeResolution = 1);

    // The folder "Vocalith" in the user's data folder.
    static std::filesystem::path getDefaultBaseDirectory();
    // The output array named `candidate`, else the first whose lower-case name contains it; empty when none.
    static platform::ml::MultiArray featureValue(const platform::ml::FeatureProvider& output,
                                                 const std::vector<std::string>& matchingSubstrings);

    struct SampleRange {
        int64_t start = 0;
        int64_t end = 0;  // exclusive
        bool operator==(const SampleRange&) const = default;
    };
    // The segmentation scan over chunk probabilities; public so that it can be driven without a model.
    static std::vector<SampleRange> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                             int64_t audioLengthSamples, float threshold,
                                                             const VadSegmentationConfig& config);

private:
    struct ChunkInputs {
        platform::ml::MultiArray audio, hidden, cell;
        bool pooled = false;
    };

    // Loads the model and logs how long it took.
    void initialize(const std::optional<std::filesystem::path>& baseDirectory,
                    const DownloadProgressHandler& progressHandler);
    void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                          const DownloadProgressHandler& progressHandler);
    void processUnifiedModel(std::span<const float> chunk, const VadState& inputState, float& probability,
                             std::vector<float>& hidden, std::vector<float>& cell);
    ChunkInputs takeInputs();
    void returnInputs(const ChunkInputs& inputs);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<platform::ml::Model> vadModel_;

    // The pooled input arrays are lent to one call at a time; a call that finds them lent gets arrays of
    // its own, so no lock is held across a prediction.
    std::mutex inputsLock_;
    bool pooledInputsLent_ = false;
};

}  // namespace vocalith
