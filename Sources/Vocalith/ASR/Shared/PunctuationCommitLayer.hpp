#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "Vocalith/ASR/Shared/CommitLayerUpdate.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/SerialQueue.hpp"

namespace vocalith {

// Splits a streaming recogniser's changing partial transcripts into committed text, which never changes
// again, and ghost text that the next partial result may rewrite. Text is committed up to the last
// punctuation mark of a partial result, on an end of utterance, on request, and optionally once no partial
// result has come for `debounceTimeout` seconds. Calls are serialised on the layer's own queue; the update
// callback runs there, inside the operation that made the update.
class PunctuationCommitLayer {
  public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // Throws std::invalid_argument for a negative or non-finite timeout.
    explicit PunctuationCommitLayer(double debounceTimeout = 1.0,
                                    std::set<std::string> punctuationMarks = {".", "?", "!"},
                                    bool commitOnTimeout = true);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    // `text` is the hypothesis after the last commit; it replaces the ghost text. A mark between two digits
    // ("3.5", "1,000"), or after a digit at the very end of the text, is not a commit point: the number may
    // still go on.
    CommitLayerUpdate processPartialText(const std::string& text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

  private:
    CommitLayerUpdate publish(std::optional<CommitReason> reason);
    void cancelTimer();
    void startTimer();
    // Appends the ghost text to the committed text; whether there was any.
    bool commitGhostText();

    AppLogger logger_{"PunctuationCommitLayer"};
    const double debounceTimeout_;
    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;
    std::string committedText_;
    std::string ghostText_;
    // Identifies the running timer; any later operation moves it on, which disarms a timer already queued.
    uint64_t debounceGeneration_ = 0;
    UpdateCallback updateCallback_;
    // Last, so that it is destroyed first: timers not yet due are dropped before the state goes.
    SerialQueue queue_{"PunctuationCommitLayer"};
};

}  // namespace vocalith
