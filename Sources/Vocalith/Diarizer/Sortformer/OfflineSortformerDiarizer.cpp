/*
 * Diarizes a whole recording in one pass. The audio is brought to 16 kHz and turned into mel
 * features once. The features are cut into fixed windows that advance by a hop, and each window
 * goes through OfflineSortformerModels::runOffline. Each window's local speaker columns are
 * matched to the merged columns with SortformerSpeakerStitcher::alignment before its frames are
 * written. The loaded models live in an optional guarded by lock_, and processComplete holds that
 * lock for the whole run.
 */
#include "Vocalith/Diarizer/Sortformer/OfflineSortformerDiarizer.hpp"

#include <algorithm>
#include <string>

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerSpeakerStitcher.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

namespace vocalith {

// At the defaults the frame duration is 8 * 160 / 16000 = 0.08 s, so the default timeline config
// uses 4 speakers at 80 ms per frame.
OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : config_(config),
      timelineConfig_(timelineConfig ? *timelineConfig
                                     : DiarizerTimelineConfig::defaults(config.numSpeakers, config.frameDurationSeconds())),
      melSpectrogram_(SortformerFeatureLoader::makeExtractor()) {}

// The model is loaded before the lock is taken. Only the final store in initialize(models) is
// guarded.
void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath, platform::ml::ComputeUnits computeUnits) {
    auto models = OfflineSortformerModels::load(config_, modelPath, computeUnits);
    initialize(std::move(models));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(platform::ml::ComputeUnits computeUnits,
                                                          const DownloadProgressHandler& progressHandler) {
    auto models = OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits, progressHandler);
    initialize(std::move(models));
}

// emplace replaces any models stored earlier.
void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
}

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL) {
    // The file is already resampled to the configured rate here, so nullopt is passed and no
    // second conversion happens.
    const auto samples = AudioConverter(static_cast<double>(config_.sampleRate), false).resampleAudioFile(audioFileURL);
    return processComplete(samples, std::nullopt);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> input,
                                                                             std::optional<double> sourceSampleRate) {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    std::vector<float> converted;
    std::span<const float> samples = input;
    // Resampling happens only when a source rate is given and differs from 16 kHz. Without a rate,
    // the input is taken to be at 16 kHz already.
    if (sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate) && !input.empty()) {
        converted = AudioConverter(static_cast<double>(config_.sampleRate), false).resample(input, *sourceSampleRate);
        samples = converted;
    }
    if (samples.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    // The mel output is time-major: band c of mel frame f sits at f * C + c, which is what the
    // slice below relies on.
    const auto mel = melSpectrogram_->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                            std::nullopt);
    const std::int64_t M = mel.melLength;
    if (M <= 0) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    const std::int64_t W = config_.windowMelFrames();
    const std::int64_t S = config_.subsamplingFactor;
    const std::int64_t B = config_.numSpeakers;
    const std::int64_t C = config_.melFeatures;
    // The overlap is clamped to [0, windowOutputFrames - 1] so the hop is at least 1. With the
    // default overlap of 100, hop = 284 output frames, which is 2272 mel frames.
    const std::int64_t rawOverlap = std::min(config_.windowOutputFrames - 1, config_.overlapOutputFrames);
    const std::int64_t overlap = std::max<std::int64_t>(rawOverlap, 0);
    const std::int64_t hop = config_.windowOutputFrames - overlap;
    // T rounds up. For example, M = 1000 mel frames gives T = 125 output frames.
    const std::int64_t T = (M + S - 1) / S;

    // merged is row-major with T rows of B speakers. written marks the rows that an earlier window
    // already filled.
    std::vector<float> merged(static_cast<std::size_t>(T * B), 0.0f);
    std::vector<bool> written(static_cast<std::size_t>(T), false);
    std::int64_t windows = 0;
    // Each window moves F on by at least one output frame, so the loop ends.
    for (std::int64_t F = 0; F < M;) {
        const std::int64_t rest = M - F;
        const std::int64_t valid = std::min(rest, W);
        const std::vector<float> slice(mel.mel.begin() + static_cast<std::ptrdiff_t>(F * C),
                                       mel.mel.begin() + static_cast<std::ptrdiff_t>((F + valid) * C));
        const auto P = models_->runOffline(slice, valid);
        // count is the number of output frames this window covers, ceil(valid / S) capped at 384.
        // A last window of 100 mel frames gives 13.
        const std::int64_t count = std::min((valid + S - 1) / S, config_.windowOutputFrames);
        // A model that answers for fewer frames than the window covers would be read past its end.
        if (static_cast<std::int64_t>(P.size()) < count * B) {
            throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(P.size()) + " values, fewer than " +
                                                   std::to_string(count * B));
        }
        // F only moves in steps of hop * S, so L = F / S is exact.
        const std::int64_t L = F / S;

        std::vector<std::int64_t> map(static_cast<std::size_t>(B));
        for (std::int64_t s = 0; s < B; ++s) map[static_cast<std::size_t>(s)] = s;
        // The first window, or any run without overlap, keeps the identity map. Later windows
        // compare their first n frames with the rows already merged, and n is limited by the rows
        // left, the window's frames and the overlap.
        if (windows > 0 && rawOverlap > 0) {
            const std::int64_t n = std::min({T - L, count, overlap});
            if (n >= 1) {
                const std::vector<float> global(merged.begin() + static_cast<std::ptrdiff_t>(L * B),
                                                merged.begin() + static_cast<std::ptrdiff_t>((L + n) * B));
                const std::vector<float> head(P.begin(), P.begin() + static_cast<std::ptrdiff_t>(n * B));
                // map[s] is the merged column that receives local speaker s.
                map = SortformerSpeakerStitcher::alignment(global, head, n, B);
            }
        }
        for (std::int64_t i = 0; i < count && L + i < T; ++i) {
            const auto frame = static_cast<std::size_t>(L + i);
            for (std::int64_t s = 0; s < B; ++s) {
                float& target = merged[frame * static_cast<std::size_t>(B) + static_cast<std::size_t>(map[static_cast<std::size_t>(s)])];
                const float value = P[static_cast<std::size_t>(i * B + s)];
                // A new value is averaged with whatever the row already holds. If three windows
                // cover a row, the last one therefore carries half the weight.
                target = written[frame] ? (target + value) * 0.5f : value;
            }
            written[frame] = true;
        }
        ++windows;
        // A window shorter than W reached the end of the audio. When rest equals W exactly, the
        // hop moves F to M or beyond only if there is no overlap; otherwise another window covers
        // the tail again.
        if (rest < W) break;
        F += hop * S;
    }
    logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(T) + " frames");
    return std::make_shared<DiarizerTimeline>(merged, std::vector<float>(), timelineConfig_, true);
}

}  // namespace vocalith
