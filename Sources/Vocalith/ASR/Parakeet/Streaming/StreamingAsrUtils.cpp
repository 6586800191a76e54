#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include <algorithm>
#include <stdexcept>

namespace vocalith::StreamingAsrUtils {

void appendAudio(const platform::audio::PcmBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& audioBuffer) {
    const std::vector<float> samples = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                      int64_t& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, std::size_t chunkSamples,
                           const std::function<void(const std::vector<float>&)>& processChunk) {
    if (audioBuffer.empty()) return false;
    if (chunkSamples == 0)
        throw std::invalid_argument("processRemainingAudio: chunkSamples must be positive");
    // Each pass removes a whole chunk, so the loop ends after ceil(size / chunkSamples) passes.
    while (!audioBuffer.empty()) {
        if (audioBuffer.size() < chunkSamples) audioBuffer.resize(chunkSamples, 0.0f);
        const std::vector<float> chunk(audioBuffer.begin(),
                                       audioBuffer.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
        processChunk(chunk);
        // The step may have changed the queue (a callback that resets its recogniser empties it).
        audioBuffer.erase(audioBuffer.begin(),
                          audioBuffer.begin() +
                              static_cast<std::ptrdiff_t>(std::min(chunkSamples, audioBuffer.size())));
    }
    return true;
}

namespace {

// The chunk walks in progress on this thread, innermost last, each with the samples it has taken from the
// front of its queue but not yet dropped.
struct Walk {
    const std::vector<float>* queue;
    std::size_t* taken;
};
thread_local std::vector<Walk> walks;

}  // namespace

void processQueuedChunks(std::vector<float>& audioBuffer, uint64_t& generation, std::size_t chunkSamples,
                         std::size_t shift, const std::function<void(const std::vector<float>&)>& processChunk) {
    if (chunkSamples == 0 || shift == 0)
        throw std::invalid_argument("processQueuedChunks: chunk and shift must be positive");
    std::size_t consumed = 0;
    const auto dropConsumed = [&] {
        if (consumed == 0) return;
        audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(consumed));
        consumed = 0;
        ++generation;
    };
    // A step's callback may walk this queue again (it runs on the recogniser's queue and may call finish()
    // or processBufferedAudio()). The walk that called it has already taken the chunk in flight: those
    // samples leave the queue first, so that no chunk is decoded twice, and the new generation sends
    // the outer walk on to the queue as it now is.
    for (Walk& walk : walks) {
        if (walk.queue != &audioBuffer || *walk.taken == 0) continue;
        consumed = std::min(*walk.taken, audioBuffer.size());
        *walk.taken = 0;
        dropConsumed();
    }
    walks.push_back({&audioBuffer, &consumed});
    struct Leave {
        ~Leave() { walks.pop_back(); }
    } leave;

    // Each pass consumes a shift or starts over on a queue a callback replaced, so the loop ends.
    while (audioBuffer.size() >= consumed + chunkSamples) {
        const auto first = audioBuffer.begin() + static_cast<std::ptrdiff_t>(consumed);
        // A copy: the step's callbacks may change the queue.
        const std::vector<float> chunk(first, first + static_cast<std::ptrdiff_t>(chunkSamples));
        const uint64_t before = generation;
        const std::size_t step = std::min(shift, audioBuffer.size() - consumed);
        consumed += step;
        try {
            processChunk(chunk);
        } catch (...) {
            // The failed chunk stays queued.
            if (generation == before) {
                consumed -= step;
                dropConsumed();
            }
            throw;
        }
        if (generation != before) consumed = 0;
    }
    dropConsumed();
}

std::string decodeTokens(const std::vector<int64_t>& ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

void notify(std::function<void(const std::string&)> callback, const std::string& text, const AppLogger& logger,
            std::string_view name) {
    if (!callback) return;
    try {
        callback(text);
    } catch (const std::exception& error) {
        logger.error("The " + std::string(name) + " callback failed: " + error.what());
    } catch (...) {
        logger.error("The " + std::string(name) + " callback failed");
    }
}

}  // namespace vocalith::StreamingAsrUtils
