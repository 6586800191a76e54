#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/PcmBuffer.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

namespace vocalith {

// The steps every streaming recogniser shares, on state the caller owns.
namespace StreamingAsrUtils {

// Converts the buffer and appends its samples; on a conversion error the queue is unchanged.
void appendAudio(const platform::audio::PcmBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& audioBuffer);
void resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                      int64_t& processedChunks);
// Decodes the whole queue as consecutive chunks of `chunkSamples`, the last one padded with zeros, and
// empties it; returns whether a chunk was decoded. When a chunk step throws, the error passes on and the
// queue keeps that chunk (padded) and everything after it, so no audio is lost unseen.
bool processRemainingAudio(std::vector<float>& audioBuffer, std::size_t chunkSamples,
                           const std::function<void(const std::vector<float>&)>& processChunk);
// Decodes every complete chunk of `chunkSamples` at the front of the queue, stepping `shift` samples per
// chunk, and drops the decoded samples in one go. A step that advances `generation` (a callback that reset
// or drained the queue) restarts the walk on the queue as it now is; a walk of the same queue started
// from a step (a callback that decodes) first drops every chunk taken so far. When a step throws, the
// error passes on and the failed chunk stays queued.
void processQueuedChunks(std::vector<float>& audioBuffer, uint64_t& generation, std::size_t chunkSamples,
                         std::size_t shift, const std::function<void(const std::vector<float>&)>& processChunk);
std::string decodeTokens(const std::vector<int64_t>& ids, const Tokenizer& tokenizer);
// Calls a copy of a text callback (it may replace or clear itself); what it throws is logged as a failure of
// the `name` callback and goes no further, since the work it reports on is already committed.
// An empty callback is skipped.
void notify(std::function<void(const std::string&)> callback, const std::string& text, const AppLogger& logger,
            std::string_view name);

}  // namespace StreamingAsrUtils

}  // namespace vocalith
