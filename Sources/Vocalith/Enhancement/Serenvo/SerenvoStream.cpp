#include "Vocalith/Enhancement/Serenvo/SerenvoStream.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/ML/FeatureProvider.hpp"
#include "Vocalith/Shared/CancellationError.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// The product of a shape (1 for an empty one); nullopt when it overflows.
std::optional<int64_t> elementCount(const ml::Shape& shape) {
    int64_t count = 1;
    for (const int64_t dimension : shape) {
        if (dimension < 0 || __builtin_mul_overflow(count, dimension, &count)) return std::nullopt;
    }
    return count;
}

}  // namespace

SerenvoStream::SerenvoStream(std::shared_ptr<ml::Model> model, int64_t samplesPerCall)
    : model_(std::move(model)), samplesPerCall_(samplesPerCall) {
    if (!model_) throw SerenvoError::notInitialized();
    // Blocks of no samples would never use up the pending ones.
    if (samplesPerCall_ < 1) {
        throw SerenvoError::modelLoadingFailed("samples per call must be at least 1, got " + std::to_string(samplesPerCall_));
    }
    const ml::ModelDescription& description = model_->description();
    const ml::FeatureDescription* mic = description.input("mic");
    const ml::FeatureDescription* ref = description.input("ref");
    if (!mic || !ref) throw SerenvoError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");
    const auto count = elementCount(mic->shape);
    // The mic input must hold exactly one block, so every block fills it completely.
    if (!count || *count != samplesPerCall_) {
        throw SerenvoError::modelLoadingFailed("model consumes " + (count ? std::to_string(*count) : "too many") +
                                               " samples per call, expected " + std::to_string(samplesPerCall_));
    }
    if (ref->shape != mic->shape) {
        throw SerenvoError::modelLoadingFailed("model 'ref' input shape " + ml::describeShape(ref->shape) +
                                               " differs from its 'mic' input shape " + ml::describeShape(mic->shape));
    }
    micInput_ = ml::MultiArray(mic->shape, ml::DataType::float32);
    refInput_ = ml::MultiArray(ref->shape, ml::DataType::float32);

    // Each in_<stem> input is a state that must return as out_<stem>. Inputs other than mic, ref
    // and in_* are never fed.
    for (const auto& input : description.inputs) {
        if (input.name.rfind("in_", 0) != 0) continue;
        const std::string stem = input.name.substr(3);
        if (!description.output("out_" + stem)) {
            throw SerenvoError::modelLoadingFailed("state '" + stem + "' has no matching output");
        }
        stateNames_.push_back(stem);
        stateShapes_[stem] = input.shape;
    }
    if (stateNames_.empty()) throw SerenvoError::modelLoadingFailed("model exposes no in_*/out_* state tensors");
    std::sort(stateNames_.begin(), stateNames_.end());
    states_ = zeroStates(stateNames_, stateShapes_);
    pendingMic_.reserve(static_cast<std::size_t>(samplesPerCall_));
    pendingRef_.reserve(static_cast<std::size_t>(samplesPerCall_));
}

SerenvoStream::StateMap SerenvoStream::zeroStates(const std::vector<std::string>& names,
                                                  const std::map<std::string, ml::Shape>& shapes) {
    StateMap states;
    for (const auto& name : names) {
        const auto shape = shapes.find(name);
        if (shape == shapes.end()) continue;
        states.emplace(name, ml::MultiArray(shape->second, ml::DataType::float32));  // zero-filled
    }
    return states;
}

// Returns exactly count floats; when the array holds fewer, the rest stay zero. Only float32
// storage that is contiguous and long enough takes the memcpy path; any other array is read value
// by value.
std::vector<float> SerenvoStream::floats(const ml::MultiArray& array, int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(std::max<int64_t>(count, 0)), 0.0f);
    const int64_t available = std::min(count, array.count());
    if (available <= 0) return values;
    if (array.dataType() == ml::DataType::float32 && array.isContiguous() && array.extent() >= available) {
        std::memcpy(values.data(), array.data<float>(), static_cast<std::size_t>(available) * sizeof(float));
    } else {
        for (int64_t i = 0; i < available; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    }
    return values;
}

// States are emptied rather than zeroed, and runCall rebuilds them at the next block. The drop
// count is armed again, so the next clip also loses its first outputDelaySamples.
void SerenvoStream::clearClip() {
    states_.clear();
    pendingMic_.clear();
    pendingRef_.clear();
    samplesIn_ = 0;
    samplesOut_ = 0;
    leadingSamplesToDrop_ = outputDelaySamples;
}

// Takes the slot at once when it is free. Otherwise this call queues and waits until
// releaseOperation hands the slot over directly, so callers run in arrival order. A stop ends the
// wait with CancellationError unless the slot was already granted.
void SerenvoStream::acquireOperation(const std::stop_token& stop) {
    std::unique_lock lock(slotLock_);
    if (stop.stop_requested()) throw CancellationError();
    if (!operationInProgress_) {
        operationInProgress_ = true;
        return;
    }
    auto waiter = std::make_shared<OperationWaiter>();
    waiter->id = nextWaiterId_++;
    operationWaiters_.push_back(waiter);
    slotFreed_.wait(lock, stop, [&] { return waiter->granted; });
    if (waiter->granted) return;
    // Leave the queue before letting go of the lock: a release in between would hand this waiter the slot
    // after it had given up, and nobody would ever release it.
    cancelOperation(waiter->id);
    throw CancellationError();
}

void SerenvoStream::cancelOperation(uint64_t id) {
    std::erase_if(operationWaiters_, [id](const auto& waiter) { return waiter->id == id; });
}

void SerenvoStream::releaseOperation() {
    std::lock_guard guard(slotLock_);
    if (operationWaiters_.empty()) {
        operationInProgress_ = false;
        return;
    }
    operationWaiters_.front()->granted = true;  // the slot passes on; operationInProgress_ stays true
    operationWaiters_.pop_front();
    // All waiters share one condition, so every one wakes, but only the one whose flag was set
    // proceeds.
    slotFreed_.notify_all();
}

// Release returns the slot on every path, exceptions included. Any failure resets the clip,
// because states and pending samples may be half-updated. A modelProcessingFailed that leaves
// samples owed gains the dropped count, measured before clearClip zeroes the counters; every other
// error is rethrown unchanged.
template <class Body>
auto SerenvoStream::exclusive(const std::stop_token& stop, Body&& body) {
    acquireOperation(stop);
    struct Release {
        SerenvoStream& stream;
        ~Release() { stream.releaseOperation(); }
    } release{*this};
    // A stop may have been requested while the slot was being granted.
    if (stop.stop_requested()) throw CancellationError();
    try {
        return body();
    } catch (const SerenvoError& error) {
        const int64_t owed = samplesIn_ - samplesOut_;
        clearClip();
        if (error.kind() != SerenvoError::Kind::modelProcessingFailed || owed <= 0) throw;
        // The caller must learn that the clip is gone with the samples it was still owed.
        throw SerenvoError::modelProcessingFailed(error.text() + " (clip discarded: " + std::to_string(owed) +
                                                  " owed samples dropped)");
    } catch (...) {
        clearClip();
        throw;
    }
}

std::vector<float> SerenvoStream::enhance(std::span<const float> mic, std::span<const float> reference,
                                          std::stop_token stop) {
    // Checked before taking the slot, so a mismatch leaves the clip as it was.
    if (mic.size() != reference.size()) {
        throw SerenvoError::lengthMismatch(static_cast<int64_t>(mic.size()), static_cast<int64_t>(reference.size()));
    }
    return exclusive(stop, [&] { return enhanceExclusive(mic, reference, stop); });
}

std::vector<float> SerenvoStream::flush(std::stop_token stop) {
    return exclusive(stop, [&] { return flushExclusive(stop); });
}

void SerenvoStream::reset(std::stop_token stop) {
    exclusive(stop, [&] { clearClip(); });
}

// Whatever follows the last full block stays pending for the next call. Example with 4096-sample
// blocks: 100 pending plus 9000 new samples make two calls over 8192, leaving 908 pending.
std::vector<float> SerenvoStream::enhanceExclusive(std::span<const float> mic, std::span<const float> reference,
                                                   const std::stop_token& stop) {
    pendingMic_.insert(pendingMic_.end(), mic.begin(), mic.end());
    pendingRef_.insert(pendingRef_.end(), reference.begin(), reference.end());
    samplesIn_ += static_cast<int64_t>(mic.size());
    const std::size_t block = static_cast<std::size_t>(samplesPerCall_);
    if (pendingMic_.size() < block) return emit({});

    std::vector<float> output;
    output.reserve(pendingMic_.size() / block * block);
    std::size_t offset = 0;
    for (; offset + block <= pendingMic_.size(); offset += block) {
        const auto enhanced = runCall(std::span<const float>(pendingMic_).subspan(offset, block),
                                      std::span<const float>(pendingRef_).subspan(offset, block), stop);
        output.insert(output.end(), enhanced.begin(), enhanced.end());
    }
    pendingMic_.erase(pendingMic_.begin(), pendingMic_.begin() + static_cast<std::ptrdiff_t>(offset));
    pendingRef_.erase(pendingRef_.begin(), pendingRef_.begin() + static_cast<std::ptrdiff_t>(offset));
    return emit(std::move(output));
}

// Pads the pending samples with at least outputDelaySamples zeros, up to whole blocks, runs them,
// trims the output to what is owed and resets the clip. Example with 4096-sample blocks and a
// 9000-sample clip: enhance returned 8192 - 256 = 7936 samples, owing 1064. The 808 pending
// samples pad to one block, whose output is cut to 1064.
std::vector<float> SerenvoStream::flushExclusive(const std::stop_token& stop) {
    const int64_t owed = samplesIn_ - samplesOut_;
    // Nothing is owed, so the clip is reset without calling the model.
    if (owed < 1) {
        clearClip();
        return {};
    }
    const std::size_t block = static_cast<std::size_t>(samplesPerCall_);
    // With 256-sample blocks and 100 pending: (100 + 256 + 255) / 256 = 2 blocks, or 512 samples.
    const std::size_t padded = (pendingMic_.size() + outputDelaySamples + block - 1) / block * block;
    pendingMic_.resize(padded, 0.0f);
    pendingRef_.resize(padded, 0.0f);
    std::vector<float> collected;
    collected.reserve(padded);
    for (std::size_t offset = 0; offset + block <= padded; offset += block) {
        const auto enhanced = runCall(std::span<const float>(pendingMic_).subspan(offset, block),
                                      std::span<const float>(pendingRef_).subspan(offset, block), stop);
        collected.insert(collected.end(), enhanced.begin(), enhanced.end());
    }
    std::vector<float> output = emit(std::move(collected));
    if (static_cast<int64_t>(output.size()) > owed) output.resize(static_cast<std::size_t>(owed));
    clearClip();
    return output;
}

// The drop count carries across calls. With 256-sample blocks, the entire output of the first call
// is dropped.
std::vector<float> SerenvoStream::emit(std::vector<float> output) {
    if (leadingSamplesToDrop_ > 0) {
        const int64_t dropped = std::min<int64_t>(static_cast<int64_t>(output.size()), leadingSamplesToDrop_);
        output.erase(output.begin(), output.begin() + dropped);
        leadingSamplesToDrop_ -= dropped;
    }
    samplesOut_ += static_cast<int64_t>(output.size());
    return output;
}

// The stop is checked before and after the prediction, so a call cancelled during it never writes
// its states.
std::vector<float> SerenvoStream::runCall(std::span<const float> mic, std::span<const float> reference,
                                          const std::stop_token& stop) {
    checkCancellation(stop);
    if (states_.empty()) states_ = zeroStates(stateNames_, stateShapes_);
    const std::size_t fits = std::min<std::size_t>(mic.size(), static_cast<std::size_t>(micInput_.count()));
    std::memcpy(micInput_.data<float>(), mic.data(), fits * sizeof(float));
    std::memcpy(refInput_.data<float>(), reference.data(), fits * sizeof(float));

    ml::FeatureProvider output;
    try {
        ml::FeatureProvider::Dictionary inputs{{"mic", micInput_}, {"ref", refInput_}};
        for (const auto& stem : stateNames_) inputs.emplace("in_" + stem, states_.at(stem));
        output = model_->prediction(ml::FeatureProvider(std::move(inputs)));
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        // A model error raised while a stop was requested is reported as a cancellation.
        if (stop.stop_requested()) throw CancellationError();
        throw SerenvoError::modelProcessingFailed(error.what());
    }
    checkCancellation(stop);

    for (const auto& stem : stateNames_) {
        const ml::MultiArray next = output.multiArray("out_" + stem);
        if (!next) throw SerenvoError::modelProcessingFailed("missing state output '" + stem + "'");
        // The state goes back in as the next input, so it must keep the input's shape.
        if (next.shape() != stateShapes_.at(stem)) {
            throw SerenvoError::modelProcessingFailed("state output '" + stem + "' has shape " +
                                                      ml::describeShape(next.shape()) + ", expected " +
                                                      ml::describeShape(stateShapes_.at(stem)));
        }
        // States are replaced one by one. If a later one fails, exclusive discards the clip, so a
        // mix of old and new states is never used.
        states_[stem] = next;
    }
    const ml::MultiArray enhanced = output.multiArray("enhanced");
    if (!enhanced) throw SerenvoError::modelProcessingFailed("missing 'enhanced' output");
    // Exactly one block, zero-padded if the model returned fewer values.
    return floats(enhanced, samplesPerCall_);
}

}  // namespace vocalith
