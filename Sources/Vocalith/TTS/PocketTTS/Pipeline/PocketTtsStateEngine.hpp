/*
 * Declares the state engine: a fixed per-tensor size, a snapshot type holding each layer's key and
 * value caches as float16 bits with the position, an error type that tells buffer-size, layout and
 * missing-output failures apart, and the mutex-guarded state and position shared by every call.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/ModelState.hpp"
#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateModels.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsVoiceCacheSnapshot.hpp"

namespace vocalith {

// The flow-LM whose key/value cache lives in the stateful model's state: "prefill" feeds conditioning
// rows, "generate" makes one latent frame per call. Holds the per-layer float16 caches, snapshots them
// and restores them. Safe to share between threads; calls run one at a time.
class PocketTtsStateEngine {
public:
    // Elements per key or value tensor: 512 rows of 1024. resetToZero and fp16Snapshot build
    // buffers of this size.
    static constexpr int64_t stateElements = 512 * 1024;

    // Index i of each list is layer i; reset requires exactly one entry per model layer in both,
    // and position is the next cache slot to fill.
    struct Fp16Snapshot {
        std::vector<std::vector<uint16_t>> kBuffers;
        std::vector<std::vector<uint16_t>> vBuffers;
        float position = 0;
    };

    class StateError : public Error {
    public:
        enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };
        static StateError stateBufferMismatch(std::string name, int64_t expected, int64_t actual) {
            return {Kind::stateBufferMismatch, std::move(name), expected, actual};
        }
        static StateError unsupportedStateLayout(std::string name) { return {Kind::unsupportedStateLayout, std::move(name), 0, 0}; }
        static StateError missingOutput(std::string name) { return {Kind::missingOutput, std::move(name), 0, 0}; }
        Kind kind() const { return kind_; }
        const std::string& name() const { return name_; }
        int64_t expected() const { return expected_; }
        int64_t actual() const { return actual_; }

    private:
        // Private so errors come only from the three factories.
        StateError(Kind kind, std::string name, int64_t expected, int64_t actual);
        Kind kind_;
        std::string name_;
        int64_t expected_, actual_;
    };

    PocketTtsStateEngine(PocketTtsStateModels models, int layers);

    float position() const;
    void reset(const Fp16Snapshot& snapshot);
    void resetToZero();
    Fp16Snapshot captureSnapshot() const;
    void prefill(std::span<const float> flatConditioning, int tokenCount);
    std::pair<std::vector<float>, float> generateFrame(std::span<const float> sequence, std::span<const float> noise);

    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);

private:
    void writeStateBuffer(std::span<const uint16_t> buffer, const std::string& name);
    std::vector<uint16_t> readStateBuffer(const std::string& name) const;
    static void validateBuffer(const platform::ml::MultiArray& tensor, const std::string& name, int64_t expectedCount);
    static bool isContiguous(const platform::ml::Shape& shape, const platform::ml::Shape& strides);

    const PocketTtsStateModels models_;
    const int layers_;
    // Mutable so the const position() and captureSnapshot() can lock it; guards mlState_ and
    // position_.
    mutable std::mutex mutex_;
    platform::ml::ModelState mlState_;
    // Kept as float because it is sent to the model in a float32 input and read back from its
    // new_position output.
    float position_ = 0;
};

}  // namespace vocalith
