#pragma once

#include <span>
#include <vector>

namespace quillet::Echo {

// Echo reduction in dB, measured per 100 ms window in which the far end is audible and the
// microphone is not silent; the answer is the median window.
class ReductionMeter {
public:
    // Three equally long pieces of the same stretch of time.
    void add(std::span<const float> mic, std::span<const float> clean, std::span<const float> reference);

    // 0 without a measured window; else the median, rounded to one decimal.
    double reductionDb() const;

private:
    std::vector<float> mic_;
    std::vector<float> clean_;
    std::vector<float> reference_;
    std::vector<double> reductions_;
};

}  // namespace quillet::Echo
