#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "Vocalith/Shared/AsyncStream.hpp"
#include "Vocalith/Shared/SerialQueue.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace vocalith {

// Incremental synthesis: text goes in piece by piece (one enqueue is one utterance), frames come out
// on `frames()`, strictly in order, from one worker. The voice is conditioned once, when the session is
// made; every chunk starts from a copy of that cache, while the Mimi state and the noise run on across
// chunks and utterances. Destroying the session cancels it and waits for its worker.
class PocketTtsSession {
public:
    using FrameStream = PocketTtsSynthesizer::FrameStream;

    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // Single consumer. Ends normally after finish() or cancel(), or with the error of a failed chunk.
    FrameStream& frames() { return frames_; }
    // Never blocks; dropped once the text queue is closed.
    void enqueue(const std::string& text);
    // No more text: what is queued is still spoken, then the frames end.
    void finish();
    // Stops before the next flow-LM step, closes the text queue and waits for the worker to end.
    void cancel();

private:
    friend class PocketTtsSynthesizer;
    struct Generation;

    using TextStream = AsyncStream<std::string>;

    explicit PocketTtsSession(std::shared_ptr<Generation> generation);
    PocketTtsSession(std::shared_ptr<Generation> generation, std::pair<FrameStream, FrameStream::Continuation> frames,
                     std::pair<TextStream, TextStream::Continuation> text);
    void start();
    void generateLoop();
    // False when the chunk reached its frame limit before the end of speech.
    bool generateChunk(const PocketTtsSynthesizer::TextChunk& chunk, int chunkIndex, int chunkCount, int utteranceIndex);
    bool generateChunkStateful(const PocketTtsSynthesizer::TextChunk& chunk, int chunkIndex, int chunkCount, int utteranceIndex);

    std::shared_ptr<Generation> generation_;
    FrameStream frames_;
    FrameStream::Continuation frameContinuation_;
    TextStream textStream_;
    TextStream::Continuation textContinuation_;
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable endedCondition_;
    bool ended_ = false;
    std::unique_ptr<SerialQueue> worker_;
};

}  // namespace vocalith
