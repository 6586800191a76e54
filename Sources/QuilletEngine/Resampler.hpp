#pragma once

#include <span>
#include <vector>

namespace quillet {

// Converts one buffer at a time to 16 kHz mono, carrying its read position and the input it still
// needs from buffer to buffer, so that consecutive buffers resample as one continuous stream.
class Resampler {
public:
    static constexpr double outputRate = 16000;

    // Interleaved samples at `rate` Hz in; 16 kHz × `stretch` mono out. A change of input rate starts
    // the stream afresh.
    std::vector<float> process(std::span<const float> samples, int channels, double rate, double stretch);

    double rate() const { return rate_; }
    double pos() const { return pos_; }
    const std::vector<float>& history() const { return history_; }

private:
    double rate_ = 0;
    double pos_ = 0;
    std::vector<float> history_;
};

}  // namespace quillet
