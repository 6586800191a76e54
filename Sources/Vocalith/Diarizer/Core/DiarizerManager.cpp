/*
 * Runs chunked speaker diarization. performCompleteDiarization validates the rate and chunk
 * settings through planChunks, then slides a fixed-length window over the audio. Each chunk is
 * zero-padded into one reused buffer, segmented, masked down to single-speaker frames, embedded,
 * matched to persistent speakers through speakerManager_, and cut into timed segments.
 * speakerManager_ carries speakers across calls and is restored from a copy when a call throws.
 * Models come from initialize, and per-chunk timings are summed but returned only in debug mode.
 */
#include "Vocalith/Diarizer/Core/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "Vocalith/Shared/DiarizerError.hpp"

namespace vocalith {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Formats a value without trailing zeros: std::to_string gives six decimals, so 10.0 becomes
// "10.000000", then "10.", then "10", and 0.5 becomes "0.5".
std::string number(double value) {
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

// The speaker manager gets 1.2 and 0.8 times the clustering threshold; a threshold of 0.7 gives
// 0.84 and 0.56.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : logger_("Diarizer"),
      config_(config),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()),
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    // The extractor is built from models.embeddingModel before the models are moved into models_.
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
    if (!embeddingExtractor_ || !isAvailable()) throw DiarizerError::notInitialized();
    // The second dimension of the segmentation output shape is taken as the number of frames per
    // window.
    const auto* output = models_->segmentationModel->description().output("segments");
    // The shape comes with the model files: a frame count beyond one per sample of the window is no
    // segmentation, and would size the mask past any memory.
    if (!output || output->shape.size() < 2 || output->shape[1] < 1 ||
        output->shape[1] > EmbeddingExtractor::windowSamples) {
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    }
    // A single all-ones mask treats the whole window as one speaker, and 10 stands where chunk
    // processing passes config_.minActiveFramesCount.
    const std::vector<std::vector<float>> masks{std::vector<float>(static_cast<std::size_t>(output->shape[1]), 1.0f)};
    auto embeddings = embeddingExtractor_->getEmbeddings(samples, masks, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    return std::move(embeddings.front());
}

DiarizerManager::ChunkPlan DiarizerManager::planChunks(int64_t sampleRate) const {
    // Frame times assume the models' rate, and the segmentation model sees 10 s: anything else would give
    // wrong times or silently drop audio.
    if (sampleRate != modelSampleRate) {
        throw DiarizerError::processingFailed("Sample rate " + std::to_string(sampleRate) +
                                              " Hz is not supported; the diarizer needs 16000 Hz audio");
    }
    const float duration = config_.chunkDuration, overlap = config_.chunkOverlap;
    if (!std::isfinite(duration) || !std::isfinite(overlap)) {
        throw DiarizerError::processingFailed("Chunk duration and overlap must be finite");
    }
    // Both settings are rounded to whole seconds before checking, so a duration of 9.6 s becomes
    // 10 and an overlap of 0.4 s becomes 0.
    const double seconds = std::round(static_cast<double>(duration));
    const double overlapSeconds = std::round(static_cast<double>(overlap));
    const double modelSeconds = static_cast<double>(segmentationSamples) / static_cast<double>(modelSampleRate);
    if (seconds < 1 || seconds > modelSeconds) {
        throw DiarizerError::processingFailed("Chunk duration of " + number(duration) + " s must round to 1 to " +
                                              number(modelSeconds) + " s");
    }
    if (overlapSeconds < 0 || overlapSeconds >= seconds) {
        throw DiarizerError::processingFailed("Chunk overlap of " + number(overlap) +
                                              " s must round to 0 or more and below the chunk duration");
    }
    // A 10 s chunk with a 2 s overlap at 16000 Hz gives a chunk length of 160000 and a step of
    // 128000; since the overlap rounds below the duration, the step is at least one second of
    // samples.
    const auto chunkLength = sampleRate * static_cast<int64_t>(seconds);
    return {chunkLength, chunkLength - sampleRate * static_cast<int64_t>(overlapSeconds)};
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int64_t sampleRate,
                                                              double atTime, const ProgressHandler& progressHandler) {
    if (!isAvailable()) throw DiarizerError::notInitialized();
    const ChunkPlan plan = planChunks(sampleRate);
    const DiarizerModels models = *models_;
    const auto total = static_cast<int64_t>(samples.size());

    // Segments of a failed call are lost, so its speakers must go too or later calls would match them.
    const SpeakerManager before = speakerManager_;
    std::vector<TimedSpeakerSegment> segments;
    double segmentationSeconds = 0, embeddingSeconds = 0, clusteringSeconds = 0;
    try {
        // The buffer gets at least one element and is reused by every chunk of the call.
        std::vector<float> buffer(static_cast<std::size_t>(std::max<int64_t>(plan.chunkLength, 1)), 0.0f);
        // Chunks start one step apart and the last may be short; 400000 samples with a step of
        // 128000 start at 0, 128000, 256000 and 384000, and the last holds 16000 samples.
        for (int64_t start = 0; start < total; start += plan.step) {
            const int64_t length = std::min(total - start, plan.chunkLength);
            // atTime is added so segment times are absolute rather than relative to this call's
            // audio.
            const double offset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
            auto chunk = processChunkWithSpeakerTracking(samples.subspan(static_cast<std::size_t>(start),
                                                                         static_cast<std::size_t>(length)),
                                                         offset, models, plan.chunkLength, buffer);
            std::move(chunk.segments.begin(), chunk.segments.end(), std::back_inserter(segments));
            segmentationSeconds += chunk.segmentationSeconds;
            embeddingSeconds += chunk.embeddingSeconds;
            clusteringSeconds += chunk.clusteringSeconds;
            if (progressHandler) {
                // Progress is the end of the chunk over the total; the first chunk above reports
                // 128000 / 400000 = 0.32. Empty input skips the loop, and so this division, but
                // still reports 1.0.
                progressHandler(static_cast<double>(std::min(start + plan.step, total)) / static_cast<double>(total));
            }
        }
        if (progressHandler) progressHandler(1.0);
    } catch (...) {
        speakerManager_ = before;
        throw;
    }
    const auto postStart = Clock::now();
    const double postProcessingSeconds = secondsBetween(postStart, Clock::now());

    DiarizationResult result;
    result.segments = std::move(segments);
    // The speaker database and timings are filled only in debug mode.
    if (config_.debugMode) {
        std::unordered_map<std::string, std::vector<float>> database;
        for (const auto& [id, speaker] : speakerManager_.getAllSpeakers()) database[id] = speaker.currentEmbedding;
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models.compilationDuration, 0, segmentationSeconds, embeddingSeconds,
                                         clusteringSeconds, postProcessingSeconds);
    }
    return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                             double chunkOffset,
                                                                             const DiarizerModels& models,
                                                                             int64_t chunkLength,
                                                                             std::vector<float>& buffer) {
    const auto start = Clock::now();
    // The buffer is resized when the length differs and then zeroed, so a short final chunk is
    // padded with silence rather than left with samples of the previous chunk.
    if (static_cast<int64_t>(buffer.size()) != chunkLength) buffer.assign(static_cast<std::size_t>(chunkLength), 0.0f);
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    std::copy_n(chunk.begin(), std::min(chunk.size(), buffer.size()), buffer.begin());

    const Segments segments =
        segmentationProcessor_.getSegments(buffer, *models.segmentationModel, segmentationSamples).segments;
    const auto segmented = Clock::now();
    ChunkResult result;
    result.segmentationSeconds = secondsBetween(start, segmented);
    if (!embeddingExtractor_) throw DiarizerError::notInitialized();

    // Frames where two or more voices overlap would blend them into every embedding.
    const auto& frames = segments.front();
    std::vector<std::vector<float>> masks(SegmentationProcessor::localSpeakers, std::vector<float>(frames.size(), 0.0f));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const float active = std::accumulate(frames[f].begin(), frames[f].end(), 0.0f);
        // A frame whose activity sums to 2 or more stays zero in every mask; a frame of [0, 1, 0]
        // adds 1 only to the mask of slot 1.
        if (active >= 2.0f) continue;
        for (std::size_t s = 0; s < masks.size(); ++s) masks[s][f] = frames[f][s];
    }
    const auto embeddings = embeddingExtractor_->getEmbeddings(buffer, masks, config_.minActiveFramesCount);
    const auto embedded = Clock::now();
    result.embeddingSeconds = secondsBetween(segmented, embedded);

    const std::vector<float> activities = calculateSpeakerActivities(segments);
    std::vector<std::string> speakerIds(activities.size());
    for (std::size_t s = 0; s < activities.size() && s < embeddings.size(); ++s) {
        // The negated test also rejects a NaN activity, and the activity must be strictly above
        // minActiveFramesCount.
        if (!(activities[s] > config_.minActiveFramesCount) || !validateEmbedding(embeddings[s])) continue;
        const float speechDuration = activities[s] * static_cast<float>(frameStep);
        // Slots with no assigned speaker keep an empty id, and createTimedSegments emits nothing
        // for them.
        if (const auto speaker = speakerManager_.assignSpeaker(embeddings[s], speechDuration)) speakerIds[s] = speaker->id;
    }
    result.clusteringSeconds = secondsBetween(embedded, Clock::now());

    result.segments = createTimedSegments(segments, SlidingWindow{chunkOffset, 0.0619375, frameStep}, embeddings,
                                          speakerIds, activities);
    return result;
}

// Sums each local speaker's column over the frames of the first batch; the result always has
// localSpeakers entries, all zero for empty input.
std::vector<float> DiarizerManager::calculateSpeakerActivities(const Segments& binarizedSegments) {
    std::vector<float> activities(SegmentationProcessor::localSpeakers, 0.0f);
    if (binarizedSegments.empty()) return activities;
    for (const auto& frame : binarizedSegments.front()) {
        for (std::size_t s = 0; s < activities.size() && s < frame.size(); ++s) activities[s] += frame[s];
    }
    return activities;
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const Segments& binarizedSegments, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities) const {
    std::vector<TimedSpeakerSegment> segments;
    if (binarizedSegments.empty()) return segments;
    const auto& frames = binarizedSegments.front();
    const auto frameCount = static_cast<int64_t>(frames.size());
    // A column missing from a frame reads as 0.
    const auto valueAt = [&](int64_t f, std::size_t s) {
        const auto& frame = frames[static_cast<std::size_t>(f)];
        return s < frame.size() ? frame[s] : 0.0f;
    };
    const std::size_t slots = std::min(speakerActivities.size(), static_cast<std::size_t>(SegmentationProcessor::localSpeakers));
    for (std::size_t s = 0; s < slots; ++s) {
        if (speakerActivities[s] < config_.minActiveFramesCount) continue;
        const bool usable = s < speakerIds.size() && !speakerIds[s].empty() && s < embeddings.size();
        // A slot is active above 0.3, or above 0.15 while another slot is above 0.3; in a frame of
        // [0.2, 0.5, 0], slot 0 counts as active.
        const auto isActive = [&](int64_t f) {
            bool othersLoud = false;
            for (std::size_t other = 0; other < static_cast<std::size_t>(SegmentationProcessor::localSpeakers); ++other) {
                if (other != s && valueAt(f, other) > 0.3f) othersLoud = true;
            }
            return valueAt(f, s) > (othersLoud ? 0.15f : 0.3f);
        };
        // Turns the run [a, b) into times and drops it when the slot has no id or embedding, or
        // when it is shorter than minSpeechDuration.
        const auto emit = [&](int64_t a, int64_t b) {
            const double startTime = slidingWindow.start + static_cast<double>(a) * slidingWindow.step;
            const double endTime = slidingWindow.start + static_cast<double>(b) * slidingWindow.step;
            if (!usable || static_cast<float>(endTime - startTime) < config_.minSpeechDuration) return;
            const auto& embedding = embeddings[s];
            double sumOfSquares = 0;
            for (const float value : embedding) sumOfSquares += static_cast<double>(value) * value;
            const auto norm = static_cast<float>(std::sqrt(sumOfSquares));
            // The activity counts the speaker's frames across the whole chunk, which can outnumber this
            // run's frames: a score is a fraction, so the ratio is capped at 1.
            const float coverage = std::min(speakerActivities[s] / static_cast<float>(b - a), 1.0f);
            // The score is coverage times the embedding norm over 10, capped at 1; an activity of
            // 40 over a 50-frame run with a norm of 5 gives 0.8 * 0.5 = 0.4.
            segments.emplace_back(speakerIds[s], embedding, static_cast<float>(startTime), static_cast<float>(endTime),
                                  coverage * std::min(norm / 10.0f, 1.0f));
        };
        std::optional<int64_t> runStart;
        for (int64_t f = 0; f < frameCount; ++f) {
            if (isActive(f)) {
                if (!runStart) runStart = f;
            } else if (runStart) {
                emit(*runStart, f);
                runStart.reset();
            }
        }
        // Closes a run that reaches the last frame.
        if (runStart) emit(*runStart, frameCount);
    }
    // stable_sort keeps the slot order for segments with equal start times.
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return segments;
}

}  // namespace vocalith
