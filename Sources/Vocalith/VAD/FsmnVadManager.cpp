/*
 * Finds speech in mono audio with two models. The signal is cut into windows of windowSamples; the
 * preprocessor turns each window into 400-value frames, and the scorer's first class per frame is
 * read as its silence probability. Windows overlap by two frames, and those duplicates are
 * dropped, so the stitched list holds one value per 10 ms frame. decide then turns that list into
 * millisecond segments. No call changes the object, so detect only reads the models.
 */
#include "Vocalith/VAD/FsmnVadManager.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Platform/ML/FeatureProvider.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

namespace vocalith {

namespace ml = platform::ml;

FsmnVadManager::FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {
    if (!models_.preprocessor || !models_.scorer) throw std::invalid_argument("FsmnVadManager needs both of its models");
}

FsmnVadManager FsmnVadManager::load(const DownloadProgressHandler& progressHandler) {
    return FsmnVadManager(FsmnVadModels::load(FsmnVadModels::download(false, progressHandler)));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const std::filesystem::path& audioURL) const {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return detect(samples);
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) const {
    const std::vector<float> silence = silenceProbabilities(audio);
    return decide(silence);
}

// Example: 700 frames pad to 1024, 3072 stay 3072, and 3073 give 0. chunkSilence rejects more than
// 3072 frames before calling this, so it never receives 0.
int64_t FsmnVadManager::paddedFrameCount(int64_t frames) {
    for (const int64_t bucket : {512, 1024, 2048, 3072}) {
        if (frames <= bucket) return bucket;
    }
    return 0;
}

std::vector<float> FsmnVadManager::silenceProbabilities(std::span<const float> audio) const {
    const int64_t length = static_cast<int64_t>(audio.size());
    std::vector<float> frames;
    int64_t start = 0;
    bool first = true;
    while (start < length) {
        const int64_t end = std::min(start + windowSamples, length);
        const std::vector<float> window = chunkSilence(audio.subspan(static_cast<std::size_t>(start),
                                                                     static_cast<std::size_t>(end - start)));
        // Every window after the first begins two frames before the end of what is already
        // collected, so its first two frames repeat ones already kept.
        const std::size_t skip = first ? 0 : 2;
        first = false;
        // A window that adds no new frames ends the scan instead of repeating.
        if (window.size() <= skip) break;
        frames.insert(frames.end(), window.begin() + static_cast<std::ptrdiff_t>(skip), window.end());
        if (start + windowSamples >= length) break;
        // Windows overlap by two frames. A preprocessor that yields far fewer frames than its window holds
        // would make the next window start barely later (or earlier): fail rather than crawl or loop.
        const int64_t next = (static_cast<int64_t>(frames.size()) - 2) * frameSamples;
        // Example: if the first window yields 3052 frames, next is 3050 × 160 = 488000, well past
        // half a window, and the second window starts at frame 3050.
        if (next < start + windowSamples / 2) {
            throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(window.size()) +
                                             " frames for " + std::to_string(end - start) +
                                             " samples, too few to advance through the audio");
        }
        start = next;
    }
    return frames;
}

std::vector<float> FsmnVadManager::chunkSilence(std::span<const float> window) const {
    const int64_t n = static_cast<int64_t>(window.size());
    const ml::MultiArray waveform({1, n}, ml::DataType::float32);
    float* samples = waveform.data<float>();
    // Samples are scaled by 32768, from the ±1 float range to the 16-bit integer range.
    for (int64_t i = 0; i < n; ++i) samples[i] = window[static_cast<std::size_t>(i)] * 32768.0f;

    const ml::FeatureProvider preprocessed = models_.preprocessor->prediction(ml::FeatureProvider{{"waveform", waveform}});
    const ml::MultiArray features = preprocessed.multiArray("features");
    if (!features) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
    const ml::Shape& shape = features.shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[2] != featureSize) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced `features` of shape " +
                                         ml::describeShape(shape) + ", expected [1, T, 400]");
    }
    const int64_t frames = shape[1];
    if (frames == 0) return {};
    if (frames > largestPaddedFrames) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(frames) +
                                         " frames for one window, more than the scorer's largest length of 3072");
    }

    // Only the first frames × 400 values are filled; scores for the padding frames beyond `frames`
    // are never read.
    const int64_t padded = paddedFrameCount(frames);
    const ml::MultiArray feats({1, padded, featureSize}, ml::DataType::float32);
    const int64_t values = frames * featureSize;
    // The fast path needs contiguous float32 data with enough elements; otherwise each value is
    // read by flat index and converted.
    if (features.dataType() == ml::DataType::float32 && features.isContiguous() && features.extent() >= values) {
        std::memcpy(feats.data<float>(), features.data<float>(), static_cast<std::size_t>(values) * sizeof(float));
    } else {
        float* into = feats.data<float>();
        for (int64_t i = 0; i < values; ++i) into[i] = static_cast<float>(features.value(i));
    }

    const ml::FeatureProvider scored = models_.scorer->prediction(ml::FeatureProvider{{"feats", feats}});
    const ml::MultiArray scores = scored.multiArray("scores");
    if (!scores) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
    const ml::Shape& scoreShape = scores.shape();
    if (scoreShape.size() != 3 || scoreShape[0] != 1 || scoreShape[1] < frames || scoreShape[2] < 1) {
        throw ASRError::processingFailed("FSMN-VAD scorer produced `scores` of shape " + ml::describeShape(scoreShape) +
                                         ", expected [1, at least " + std::to_string(frames) + ", C]");
    }
    const int64_t classes = scoreShape[2];
    std::vector<float> silence(static_cast<std::size_t>(frames));
    if (scores.dataType() == ml::DataType::float32 && scores.isContiguous() && scores.extent() >= frames * classes) {
        const float* data = scores.data<float>();
        // In a contiguous [1, T, C] layout row i starts at classes × i, so this reads class 0 of
        // each frame.
        for (int64_t i = 0; i < frames; ++i) silence[static_cast<std::size_t>(i)] = data[classes * i];
    } else {
        for (int64_t i = 0; i < frames; ++i) {
            const std::array<int64_t, 3> index{0, i, 0};
            silence[static_cast<std::size_t>(i)] = static_cast<float>(scores.value(index));
        }
    }
    return silence;
}

// Frames are 10 ms, so frame f maps to f × 10 ms. A ring of the last 20 frames counts speech
// frames; the window turns to speech at 15 or more and back at 15 or fewer. A segment opens 35
// frames before the turn, closes after 80 silent-window frames, and is cut at 6000 frames.
std::vector<FsmnVadSegment> FsmnVadManager::decide(std::span<const float> silence) {
    constexpr int ringSize = 20;
    constexpr int toSpeech = 15;
    constexpr int toSilence = 15;
    constexpr int64_t lookBack = 35;
    constexpr int64_t silenceToClose = 80;
    constexpr int64_t closeBack = 70;
    constexpr int64_t maxFrames = 6000;

    std::array<bool, ringSize> ring{};
    int position = 0;
    int count = 0;
    bool windowSpeech = false;
    bool open = false;
    int64_t start = 0;
    int64_t silentRun = 0;
    // No segment may begin before the previous one ended: a segment cut for length is followed at once by
    // the next, which would otherwise reach back into it.
    int64_t earliestStart = 0;
    std::vector<FsmnVadSegment> segments;

    const int64_t total = static_cast<int64_t>(silence.size());
    for (int64_t f = 0; f < total; ++f) {
        const bool speechFrame = silence[static_cast<std::size_t>(f)] <= 0.2f;
        // Adds the new frame and removes the one it overwrites, so count equals the speech frames
        // among the last 20.
        count += static_cast<int>(speechFrame) - static_cast<int>(ring[position]);
        ring[position] = speechFrame;
        position = (position + 1) % ringSize;
        if (!windowSpeech && count >= toSpeech) {
            windowSpeech = true;
        } else if (windowSpeech && count <= toSilence) {
            windowSpeech = false;
        }

        if (!open) {
            if (windowSpeech) {
                open = true;
                // Example: speech turns on at frame 50, so start is 15 (150 ms), unless the
                // previous segment ended later.
                start = std::max({int64_t{0}, f - lookBack, earliestStart});
                silentRun = 0;
            }
            continue;
        }
        silentRun = windowSpeech ? 0 : silentRun + 1;
        if (silentRun >= silenceToClose) {
            // The silent run began 79 frames ago, so the end keeps 9 frames (90 ms) after the
            // window left speech: a run reaching 80 at frame 500 ends the segment at 4300 ms.
            segments.push_back({start * 10, (f - closeBack) * 10});
            earliestStart = f - closeBack;
            open = false;
            continue;
        }
        // Measured from start, so the look-back counts toward the limit. windowSpeech is cleared
        // but the ring is not, so a ring still full of speech reopens a segment on the next frame,
        // starting at this cut.
        if (f - start >= maxFrames) {
            segments.push_back({start * 10, f * 10});
            earliestStart = f;
            open = false;
            windowSpeech = false;
        }
    }
    if (open) segments.push_back({start * 10, total * 10});
    return segments;
}

}  // namespace vocalith
