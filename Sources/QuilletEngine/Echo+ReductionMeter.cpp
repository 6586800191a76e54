/*
 * Buffers the three aligned signals and cuts them into 1600-sample windows. Each window that
 * passes the loudness gates records one dB reduction, and reductionDb takes the median of those
 * records. Samples short of a full window stay buffered for the next add, so windows may span
 * calls.
 */
#include "QuilletEngine/Echo+ReductionMeter.hpp"

#include "QuilletEngine/Echo+Samples.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quillet::Echo {

namespace {
constexpr std::size_t windowSamples = 1600;  // 100 ms
}

void ReductionMeter::add(std::span<const float> mic, std::span<const float> clean, std::span<const float> reference) {
    if (mic.size() != clean.size() || mic.size() != reference.size()) {
        throw std::invalid_argument("Echo reduction meter needs pieces of equal length");
    }
    mic_.insert(mic_.end(), mic.begin(), mic.end());
    clean_.insert(clean_.end(), clean.begin(), clean.end());
    reference_.insert(reference_.end(), reference.begin(), reference.end());
    std::size_t used = 0;
    while (reference_.size() - used >= windowSamples) {
        const float sr = detail::sumOfSquares(reference_.data() + used, windowSamples);
        const float sm = detail::sumOfSquares(mic_.data() + used, windowSamples);
        const float sc = detail::sumOfSquares(clean_.data() + used, windowSamples);
        // The gates over 1600 samples: reference energy above 0.16 means a mean square above 1e-4,
        // and mic energy above 0.00016 means a mean square above 1e-7.
        if (sr > 0.16f && sm > 0.00016f) {
            // The clean energy is floored at 1e-12, so a silent clean window gives a large finite
            // value, not a division by zero: sm = 0.0002 gives 10 * log10(2e8), about 83 dB.
            const double reduction = 10.0 * std::log10(static_cast<double>(sm) / std::max(static_cast<double>(sc), 1e-12));
            // A window whose sums overflowed says nothing, and a NaN must not reach the sort.
            if (std::isfinite(reduction)) reductions_.push_back(reduction);
        }
        used += windowSamples;
    }
    // Only whole consumed windows are dropped. With 2500 samples buffered, one window is measured
    // and 900 samples wait.
    mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(used));
    clean_.erase(clean_.begin(), clean_.begin() + static_cast<std::ptrdiff_t>(used));
    reference_.erase(reference_.begin(), reference_.begin() + static_cast<std::ptrdiff_t>(used));
}

double ReductionMeter::reductionDb() const {
    if (reductions_.empty()) return 0.0;
    std::vector<double> sorted = reductions_;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    // Rounds to one decimal: 12.34 becomes 12.3 and 12.35 becomes 12.4.
    return std::round(*middle * 10.0) / 10.0;
}

}  // namespace quillet::Echo
