#include "QuilletEngine/Resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillet {

namespace {

std::vector<float> mono(std::span<const float> samples, int channels) {
    if (channels <= 1) return {samples.begin(), samples.end()};
    const auto c = static_cast<std::size_t>(channels);
    std::vector<float> out(samples.size() / c);
    for (std::size_t f = 0; f < out.size(); ++f) {
        float sum = 0;
        for (std::size_t k = 0; k < c; ++k) sum += samples[f * c + k];
        out[f] = sum / static_cast<float>(channels);
    }
    return out;
}

// An index from a double, clamped to [0, limit] before any cast.
std::size_t clampedIndex(double value, std::size_t limit) {
    if (!(value > 0)) return 0;
    if (value >= static_cast<double>(limit)) return limit;
    return static_cast<std::size_t>(value);
}

}  // namespace

std::vector<float> Resampler::process(std::span<const float> samples, int channels, double rate, double stretch) {
    // A rate or stretch that is not a positive finite number would make the read position meaningless.
    if (!(rate > 0) || !std::isfinite(rate) || samples.empty()) return {};
    if (!(stretch > 0) || !std::isfinite(stretch)) stretch = 1;
    std::vector<float> input = mono(samples, channels);
    if (rate == outputRate && stretch == 1 && history_.empty()) return input;
    if (rate != rate_) {
        rate_ = rate;
        pos_ = 0;
        history_.clear();
    }

    std::vector<float> buf = std::move(history_);
    buf.insert(buf.end(), input.begin(), input.end());
    const std::size_t length = buf.size();
    const double step = rate / (stretch * outputRate);
    // Below 250 Hz of effective input there is no audio worth keeping, only an output 64 times the
    // input's size.
    if (step < 1.0 / 64) {
        history_.clear();
        pos_ = 0;
        return {};
    }

    std::vector<float> out;
    out.reserve(clampedIndex(static_cast<double>(input.size()) / step + 2, input.size() * 4 + 2));
    std::size_t drop = 0;
    if (step < 1.5) {
        std::size_t i = clampedIndex(pos_, length);
        while (i + 2 < length) {
            const float p0 = buf[i == 0 ? 0 : i - 1];
            const float p1 = buf[i];
            const float p2 = buf[i + 1];
            const float p3 = buf[i + 2];
            const auto t = static_cast<float>(pos_ - static_cast<double>(i));
            const float c1 = -0.5f * p0 + 0.5f * p2;
            const float c2 = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
            const float c3 = -0.5f * p0 + 1.5f * p1 - 1.5f * p2 + 0.5f * p3;
            out.push_back(p1 + t * (c1 + t * (c2 + t * c3)));
            pos_ += step;
            i = clampedIndex(pos_, length);
        }
        drop = i == 0 ? 0 : std::min(i - 1, length);
    } else {
        const double half = step / 2;
        while (pos_ + half < static_cast<double>(length)) {
            const std::size_t lo = clampedIndex(std::floor(pos_ - half), length - 1);
            const std::size_t hi = std::min(clampedIndex(std::floor(pos_ + half), length - 1), length - 1);
            float sum = 0;
            for (std::size_t k = lo; k <= hi; ++k) sum += buf[k];
            out.push_back(sum / static_cast<float>(hi - lo + 1));
            pos_ += step;
        }
        drop = clampedIndex(std::floor(pos_ - half), length);
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(drop));
    history_ = std::move(buf);
    pos_ -= static_cast<double>(drop);
    return out;
}

}  // namespace quillet
