#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/Enhancement/Serenvo/SerenvoError.hpp"

namespace vocalith {

// Runs the enhancement model over a microphone and a reference signal as they arrive: whole blocks of
// `samplesPerCall` go to the model, its recurrent states run on from call to call, its 256-sample output
// delay is hidden, and `flush` drains the tail, so a clip of N microphone samples yields exactly N.
//
// enhance, flush and reset each hold the stream's operation slot for their whole run, granted strictly in
// arrival order; a caller waiting for it can be cancelled through its stop token. A failure inside enhance
// or flush discards the clip (the next call starts a new one) and says so in its error.
class SerenvoStream {
public:
    static constexpr int64_t outputDelaySamples = 256;

    // Checks the model against the contract; throws SerenvoError (modelLoadingFailed).
    SerenvoStream(std::shared_ptr<platform::ml::Model> model, int64_t samplesPerCall);
    SerenvoStream(const SerenvoStream&) = delete;
    SerenvoStream& operator=(const SerenvoStream&) = delete;

    int64_t samplesPerCall() const { return samplesPerCall_; }
    int64_t stateCount() const { return static_cast<int64_t>(stateNames_.size()); }

    // The enhanced samples that became ready (possibly none). Both lists must have the same length.
    std::vector<float> enhance(std::span<const float> mic, std::span<const float> reference, std::stop_token stop = {});
    // Ends the clip and returns every enhanced sample still owed.
    std::vector<float> flush(std::stop_token stop = {});
    // Discards the clip without producing output.
    void reset(std::stop_token stop = {});

private:
    struct OperationWaiter {
        uint64_t id = 0;
        bool granted = false;
    };
    using StateMap = std::map<std::string, platform::ml::MultiArray, std::less<>>;

    void clearClip();
    void acquireOperation(const std::stop_token& stop);
    void cancelOperation(uint64_t id);  // with slotLock_ held
    void releaseOperation();
    // Runs `body` holding the slot; a failure discards the clip and is reported with what it cost.
    template <class Body>
    auto exclusive(const std::stop_token& stop, Body&& body);
    std::vector<float> enhanceExclusive(std::span<const float> mic, std::span<const float> reference,
                                        const std::stop_token& stop);
    std::vector<float> flushExclusive(const std::stop_token& stop);
    std::vector<float> emit(std::vector<float> output);
    std::vector<float> runCall(std::span<const float> mic, std::span<const float> reference, const std::stop_token& stop);

    static StateMap zeroStates(const std::vector<std::string>& names, const std::map<std::string, platform::ml::Shape>& shapes);
    static std::vector<float> floats(const platform::ml::MultiArray& array, int64_t count);

    std::shared_ptr<platform::ml::Model> model_;
    int64_t samplesPerCall_;
    platform::ml::MultiArray micInput_;
    platform::ml::MultiArray refInput_;
    std::vector<std::string> stateNames_;
    std::map<std::string, platform::ml::Shape> stateShapes_;
    // Touched only by the holder of the operation slot.
    StateMap states_;
    std::vector<float> pendingMic_;
    std::vector<float> pendingRef_;
    int64_t leadingSamplesToDrop_ = outputDelaySamples;
    int64_t samplesIn_ = 0;
    int64_t samplesOut_ = 0;

    // The operation slot.
    std::mutex slotLock_;
    std::condition_variable_any slotFreed_;
    bool operationInProgress_ = false;
    std::deque<std::shared_ptr<OperationWaiter>> operationWaiters_;
    uint64_t nextWaiterId_ = 0;
};

}  // namespace vocalith
