/*
 * Gives each recognised token a start and end time in seconds. Fire times come from hidden-free
 * integrate-and-fire over the alphas, each repeated for three 20 ms steps and rescaled when the
 * fire count is off. Each token is then snapped to the voiced run of a smoothed 10 ms energy
 * envelope centred nearest its fire, searching only forward from the previous token's end. When no
 * such run exists, a plain span is used. Pieces ending in "@@" are joined to the following ones,
 * and the leading word mark is dropped.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Vocalith/ASR/Paraformer/ParaformerConfig.hpp"
#include "Vocalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"

namespace vocalith {

namespace {

const std::string wordMark = "\u2581";

// Seconds to a frame index, truncated. The times here are finite and not negative by construction, but
// casting anything else would be undefined, so clamp first.
int64_t frameOf(double seconds, double frameSec) {
    const double frames = seconds / frameSec;
    if (!(frames > 0)) return 0;
    // Times beyond 1e15 frames are capped so the cast stays in range.
    if (frames > 1e15) return static_cast<int64_t>(1e15);
    return static_cast<int64_t>(frames);
}

void dropLeadingMark(std::string& text) {
    if (text.starts_with(wordMark)) text.erase(0, wordMark.size());
}

}  // namespace

std::vector<int64_t> ParaformerManager::cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold) {
    std::vector<int64_t> fires;
    float sum = 0;
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        sum += alphas[i];
        if (sum >= threshold) {
            fires.push_back(static_cast<int64_t>(i));
            sum -= 1.0f;
        }
    }
    return fires;
}

// Each value is the root mean square of one block of hop samples; at 16000 Hz and 0.01 s a block
// is 160 samples, so 1000 samples give six values and the last 40 samples are dropped.
std::vector<float> ParaformerManager::energyEnvelope(std::span<const float> audio, double sampleRate, double hopSec) {
    const double hopValue = sampleRate * hopSec;
    int64_t hop = std::isfinite(hopValue) && hopValue < 1e15 ? static_cast<int64_t>(std::max(hopValue, 0.0)) : 1;
    // A hop of 0 or 1 becomes 1, so each sample forms its own block.
    if (hop < 2) hop = 1;
    const int64_t n = static_cast<int64_t>(audio.size());
    std::vector<float> envelope;
    // Audio no longer than one hop gives an empty envelope.
    if (hop >= n) return envelope;
    const int64_t count = n / hop;
    envelope.reserve(static_cast<std::size_t>(count));
    for (int64_t k = 0; k < count; ++k) {
        double sum = 0;
        for (int64_t i = k * hop; i < (k + 1) * hop; ++i) {
            const double x = audio[static_cast<std::size_t>(i)];
            sum += x * x;
        }
        envelope.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(hop))));
    }
    return envelope;
}

std::vector<float> ParaformerManager::smooth(const std::vector<float>& values, int64_t window) {
    const int64_t count = static_cast<int64_t>(values.size());
    // A window of 1 or less, or one at least as long as the input, returns the values unchanged.
    if (!(window > 1 && window < count)) return values;
    const int64_t half = window / 2;
    std::vector<float> smoothed(values.size());
    for (int64_t i = 0; i < count; ++i) {
        const int64_t from = std::max<int64_t>(0, i - half);
        const int64_t to = std::min(count - 1, i + half);
        float sum = 0;
        for (int64_t j = from; j <= to; ++j) sum += values[static_cast<std::size_t>(j)];
        // The window shrinks at the edges; with window 3 the first value averages only elements 0
        // and 1.
        smoothed[static_cast<std::size_t>(i)] = sum / static_cast<float>(to - from + 1);
    }
    return smoothed;
}

float ParaformerManager::percentile(const std::vector<float>& values, float q) {
    // NaN has no place in an order: it is left out rather than let it break the sort.
    std::vector<float> sorted;
    sorted.reserve(values.size());
    for (const float value : values) {
        if (!std::isnan(value)) sorted.push_back(value);
    }
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    const float last = static_cast<float>(sorted.size() - 1);
    const float position = q * last;
    const float clamped = std::isnan(position) ? 0.0f : std::clamp(position, 0.0f, last);
    // No interpolation: the element at floor(q * (n - 1)) is taken, so q = 0.1 over 11 values
    // picks index 1.
    return sorted[static_cast<std::size_t>(clamped)];
}

std::vector<TimestampedSegment> ParaformerManager::decodeWithTimestamps(const platform::ml::MultiArray& logits,
                                                                        int64_t tokenCount,
                                                                        const std::vector<float>& alphas,
                                                                        std::span<const float> audio) const {
    constexpr double stepSec = 0.02;
    constexpr double energySec = 0.01;
    std::vector<std::string> tokens;
    for (const int64_t id : LogitsArgmax::argmaxPerFrame(logits, tokenCount)) {
        // Ids up to eosId, which covers blank, sos and eos, carry no text.
        if (id <= ParaformerConfig::eosId) continue;
        const auto found = models_.vocabulary.find(id);
        if (found != models_.vocabulary.end() && !found->second.empty()) tokens.push_back(found->second);
    }
    if (tokens.empty()) return {};

    // Each encoder frame stands for three 20 ms steps.
    std::vector<float> upsampled;
    upsampled.reserve(alphas.size() * 3 + 1);
    for (const float alpha : alphas) upsampled.insert(upsampled.end(), 3, alpha);
    // The tail weight matches the one used in integrate-and-fire, so a final token can fire here
    // too.
    upsampled.push_back(ParaformerConfig::cifTailThreshold);
    // The threshold sits just under 1 so that sums falling short only by float error still fire.
    std::vector<int64_t> fires = cifWoHiddenFireIndices(upsampled, 0.9999f);
    const std::size_t wanted = tokens.size() + 1;
    // One fire per token plus one closing fire is expected; otherwise the weights are scaled so
    // they total that count, e.g. 3 tokens with total 3.2 scale by 4 / 3.2 = 1.25.
    if (fires.size() != wanted) {
        float total = 0;
        for (const float value : upsampled) total += value;
        const float scale = static_cast<float>(wanted) / std::max(total, 0.000001f);
        for (float& value : upsampled) value *= scale;
        fires = cifWoHiddenFireIndices(upsampled, 0.9999f);
    }
    if (fires.size() < 2) return {};

    std::vector<double> times(fires.size());
    // A fire at index i is placed at i * 20 ms.
    for (std::size_t k = 0; k < fires.size(); ++k) times[k] = static_cast<double>(fires[k]) * stepSec;
    const double length = static_cast<double>(audio.size()) / static_cast<double>(ParaformerConfig::sampleRate);
    const std::vector<float> envelope =
        smooth(energyEnvelope(audio, static_cast<double>(ParaformerConfig::sampleRate), energySec), 3);
    // Voicing means more than 2.5 times the envelope's 10th percentile, and never less than
    // 0.0001.
    const float floor = envelope.empty() ? 0.0001f : std::max(2.5f * percentile(envelope, 0.1f), 0.0001f);
    // Each timed token needs its own fire plus a following one.
    const std::size_t timed = std::min(fires.size() - 1, tokens.size());

    double spacing = 0.6;
    if (timed >= 2) {
        std::vector<float> gaps;
        for (std::size_t k = 1; k < timed; ++k) gaps.push_back(static_cast<float>(times[k] - times[k - 1]));
        // Twice the median gap between fires serves as the span for the last token.
        spacing = 2.0 * percentile(gaps, 0.5f);
    }

    struct Timed {
        std::string text;
        double start;
        double end;
    };
    std::vector<Timed> records;
    double previousEnd = 0;
    const int64_t envelopeSize = static_cast<int64_t>(envelope.size());
    for (std::size_t k = 0; k < timed; ++k) {
        const double fire = times[k];
        // The last token gets the rest of the audio or max(spacing, 0.4) s, whichever is shorter.
        const double span = k + 1 < timed ? times[k + 1] - fire : std::min(length - fire, std::max(spacing, 0.4));
        const double limit = std::min(fire + 1.5 * span + 0.15, length);
        bool placed = false;
        double start = 0, end = 0;
        // The search starts at the previous end so that tokens never move backwards in time.
        if (!envelope.empty() && previousEnd < limit) {
            const int64_t k0 = frameOf(previousEnd, energySec);
            const int64_t k1 = std::min(std::max(frameOf(limit, energySec), k0), envelopeSize - 1);
            if (k0 < envelopeSize) {
                // The voiced run of three frames or more centred nearest the fire; the earliest on ties.
                const int64_t centre = frameOf(fire, energySec);
                int64_t bestA = -1, bestB = -1, bestDistance = 0;
                int64_t f = k0;
                while (f <= k1) {
                    if (!(envelope[static_cast<std::size_t>(f)] > floor)) {
                        ++f;
                        continue;
                    }
                    const int64_t a = f;
                    while (f + 1 <= k1 && envelope[static_cast<std::size_t>(f + 1)] > floor) ++f;
                    const int64_t b = f;
                    ++f;
                    if (b - a + 1 < 3) continue;
                    // a + b - 2 * centre is twice the distance from the run's midpoint to the
                    // fire, kept in integers; a strict less-than keeps the earliest run on ties.
                    const int64_t distance = std::llabs(a + b - 2 * centre);
                    if (bestA < 0 || distance < bestDistance) {
                        bestA = a;
                        bestB = b;
                        bestDistance = distance;
                    }
                }
                if (bestA >= 0) {
                    start = static_cast<double>(bestA) * energySec;
                    // end is the start of the run's last 10 ms frame, not its end.
                    end = static_cast<double>(bestB) * energySec;
                    placed = true;
                }
            }
        }
        if (!placed) {
            start = previousEnd;
            // The fallback covers at least 0.1 s after the previous end, capped at the audio
            // length.
            end = std::min(previousEnd + (span > 0.1 ? span : 0.1), length);
        }
        records.push_back({tokens[k], start, end});
        previousEnd = end;
    }

    std::vector<TimestampedSegment> segments;
    for (std::size_t r = 0; r < records.size(); ++r) {
        std::string text = records[r].text;
        const double start = records[r].start;
        double end = records[r].end;
        // "ab@@" followed by "▁cd" becomes "abcd" with the second piece's end; a trailing "@@" on
        // the last record is simply removed.
        while (text.ends_with("@@")) {
            text.erase(text.size() - 2);
            if (r + 1 >= records.size()) continue;
            ++r;
            std::string next = records[r].text;
            dropLeadingMark(next);
            text += next;
            end = records[r].end;
        }
        dropLeadingMark(text);
        // Pieces left empty are dropped, and a start is never below zero.
        if (!text.empty()) segments.push_back({std::max(start, 0.0), end, text});
    }
    return segments;
}

}  // namespace vocalith
