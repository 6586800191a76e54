/*
 * Adapts an AsrManager to the window-at-a-time decoder interface. AsrManagerDecoder holds a shared
 * pointer to the manager and forwards every call to it. cleanup is forwarded to that shared
 * manager itself, so it reaches every other holder of the same manager.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowBatchDecoder.hpp"

namespace vocalith {

namespace {

class AsrManagerDecoder final : public SlidingWindowBatchDecoder {
  public:
    explicit AsrManagerDecoder(std::shared_ptr<AsrManager> manager) : manager_(std::move(manager)) {}

    int64_t decoderLayerCount() const override { return manager_->decoderLayerCount(); }
    // The rate is read from the manager's configuration on every call, not cached.
    int64_t sampleRate() const override { return manager_->config().sampleRate; }
    AsrManager::ChunkTranscription transcribeChunk(const std::vector<float>& samples,
                                                   TdtDecoderState& decoderState,
                                                   const std::vector<int64_t>& previousTokens,
                                                   const std::vector<int64_t>& previousTokenTimestamps,
                                                   int64_t globalFrameOffset, bool isLastChunk,
                                                   std::optional<Language> language) override {
        return manager_->transcribeChunk(samples, decoderState, previousTokens, previousTokenTimestamps,
                                         globalFrameOffset, isLastChunk, language);
    }
    std::string convertTokensToText(const std::vector<int64_t>& tokenIds) const override {
        return manager_->convertTokensToText(tokenIds);
    }
    std::vector<TokenTiming> createTokenTimings(const std::vector<int64_t>& tokenIds,
                                                const std::vector<int64_t>& timestamps,
                                                const std::vector<float>& confidences) const override {
        // The fourth argument is always passed empty; this interface offers no way to fill it.
        return manager_->createTokenTimings(tokenIds, timestamps, confidences, {});
    }
    float calculateConfidence(int64_t tokenCount, bool isEmpty,
                              const std::vector<float>& tokenConfidences) const override {
        return manager_->calculateConfidence(tokenCount, isEmpty, tokenConfidences);
    }
    void cleanup() override { manager_->cleanup(); }

  private:
    std::shared_ptr<AsrManager> manager_;
};

}  // namespace

// The manager pointer is not checked here; every forwarded call dereferences it.
std::shared_ptr<SlidingWindowBatchDecoder> SlidingWindowBatchDecoder::forAsrManager(
    std::shared_ptr<AsrManager> manager) {
    return std::make_shared<AsrManagerDecoder>(std::move(manager));
}

}  // namespace vocalith
