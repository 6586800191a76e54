#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace vocalith::test {

// The script behind a stand-in streaming encoder and joint: the frames of each chunk, handed out by the
// chunk count the encoder's length cache reports as committed, the length values the encoder saw, and a
// token that makes the joint throw while armed. Shared by the model's closures; safe from any thread.
template <class Frame>
class ScriptedChunks {
  public:
    explicit ScriptedChunks(std::vector<std::vector<Frame>> chunks) : chunks_(std::move(chunks)) {}

    // Records `length` and returns chunk `index` of the script; past its end (or for a negative index),
    // no frames.
    std::vector<Frame> take(int32_t length, int64_t index) {
        std::lock_guard lock(mutex_);
        lengthsSeen_.push_back(length);
        if (index < 0 || static_cast<std::size_t>(index) >= chunks_.size()) return {};
        return chunks_[static_cast<std::size_t>(index)];
    }

    std::vector<int32_t> lengthsSeen() const {
        std::lock_guard lock(mutex_);
        return lengthsSeen_;
    }

    void poison(int32_t token, bool armed) {
        poisonToken_ = token;
        poisonArmed_ = armed;
    }
    bool poisoned(int32_t token) const { return poisonArmed_ && token == poisonToken_; }

  private:
    mutable std::mutex mutex_;
    std::vector<std::vector<Frame>> chunks_;
    std::vector<int32_t> lengthsSeen_;
    std::atomic<int32_t> poisonToken_{-1};
    std::atomic<bool> poisonArmed_{false};
};

}  // namespace vocalith::test
