/*
 * Plans where each audio chunk starts, and measures the signal levels that planning and the
 * warm-up decision need. chunkLayout fixes the chunk length, the stride (through strideSamples),
 * the mel context and any warm-up prefix. regularChunkStarts then spaces starts evenly, while
 * silenceAlignedChunkStarts moves each nominal start to a quiet nearby frame boundary found with
 * boundaryEnergies. Every measurement reads samples through sampleSource and is clipped to [0,
 * totalSamples).
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

namespace vocalith {

namespace {

constexpr int64_t frame = ASRConstants::samplesPerEncoderFrame;
// A new chunk overlaps the previous chunk's window by at least this much.
constexpr int64_t minimumOverlap = 7680;

}  // namespace

// Mean of the squared samples over [offset, offset + count), clipped to the recording; 0 when the
// clipped range is empty.
float ChunkProcessor::meanSquare(int64_t offset, int64_t count) const {
    const int64_t from = std::max<int64_t>(offset, 0);
    const int64_t to = std::min(offset + count, totalSamples);
    if (from >= to) return 0;
    std::vector<float> buffer(static_cast<std::size_t>(to - from), 0.0f);
    sampleSource->copySamples(buffer.data(), from, to - from);
    float sum = 0;
    for (float sample : buffer) sum += sample * sample;
    return sum / static_cast<float>(to - from);
}

// Writes count sums to out. Window i covers length samples starting at data + i·stride, so windows
// overlap when length > stride. data must hold (count − 1)·stride + length samples.
void ChunkProcessor::sumsOfSquares(const float* data, int64_t count, int64_t length, int64_t stride, float* out) {
    // Each sum runs in sample order; eight of them advance side by side, so that the additions of one
    // do not wait for each other.
    constexpr int64_t lanes = 8;
    int64_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        float sums[lanes] = {};
        const float* base = data + i * stride;
        for (int64_t k = 0; k < length; ++k) {
            for (int64_t lane = 0; lane < lanes; ++lane) {
                const float x = base[lane * stride + k];
                sums[lane] += x * x;
            }
        }
        std::copy(sums, sums + lanes, out + i);
    }
    for (; i < count; ++i) {
        float sum = 0;
        for (int64_t k = 0; k < length; ++k) {
            const float x = data[i * stride + k];
            sum += x * x;
        }
        out[i] = sum;
    }
}

std::vector<float> ChunkProcessor::boundaryEnergies(int64_t firstFrame, int64_t lastFrame) const {
    const int64_t count = lastFrame - firstFrame + 1;
    std::vector<float> energies(static_cast<std::size_t>(std::max<int64_t>(count, 0)), 0.0f);
    if (count <= 0) return energies;
    // Windows that lie whole inside the recording come from one read of the stretch they cover.
    const int64_t whole = std::clamp<int64_t>(totalSamples / frame - 1 - firstFrame + 1, 0, count);
    // Frame 0's window would start before sample 0, so the batched read needs firstFrame ≥ 1.
    // Otherwise every frame goes through boundaryEnergyScore.
    if (whole > 0 && firstFrame >= 1) {
        const int64_t from = (firstFrame - 1) * frame;
        const int64_t length = (whole + 1) * frame;
        std::vector<float> samples(static_cast<std::size_t>(length), 0.0f);
        sampleSource->copySamples(samples.data(), from, length);
        sumsOfSquares(samples.data(), whole, 2 * frame, frame, energies.data());
        // Dividing by the full window length gives the same mean square that boundaryEnergyScore
        // returns for an unclipped window.
        for (int64_t i = 0; i < whole; ++i) energies[static_cast<std::size_t>(i)] /= float(2 * frame);
    }
    for (int64_t i = firstFrame >= 1 ? whole : 0; i < count; ++i) {
        energies[static_cast<std::size_t>(i)] = boundaryEnergyScore((firstFrame + i) * frame, frame);
    }
    return energies;
}

// The chunk is the model's sample limit less one mel hop and any mel context, floored to whole
// frames and at least one frame. A warm-up prefix is set only when there is no mel context and the
// model version is in the v3 family.
ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
    const int64_t context = melChunkContext ? melContextSamples : 0;
    const int64_t chunk =
        std::max<int64_t>(ASRConstants::maxModelSamples - ASRConstants::melHopSize - context, frame) / frame * frame;
    const bool warmup = !melChunkContext && modelVersion && modelVersion->isV3Family();
    return {chunk, strideSamples(chunk), context, warmup ? noMelWarmupPrefixFrames * frame : 0};
}

// The overlap is overlapSeconds in samples, capped at half the chunk and floored to whole frames.
// The stride is what remains, floored to frames and at least one frame. Example: a 100-frame chunk
// and a 12.5-frame target give an overlap of 12 frames and a stride of 88. Because of the cap, the
// stride is never less than half the chunk.
int64_t ChunkProcessor::strideSamples(int64_t chunkSamples) const {
    const double wished = overlapSeconds * double(ASRConstants::sampleRate);
    // A non-finite or negative overlap is outside the contract; it is read as none rather than cast.
    const int64_t target =
        std::isfinite(wished) && wished > 0 ? static_cast<int64_t>(std::min(wished, 1e15)) : 0;
    const int64_t overlap = std::min(chunkSamples / 2, target) / frame * frame;
    return std::max<int64_t>(chunkSamples - overlap, frame) / frame * frame;
}

// Starts at 0, stride, 2·stride, … while below totalSamples, none with a warm-up prefix. A stride
// below 1 is treated as 1, so the loop ends.
std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(int64_t stride) const {
    std::vector<ChunkStartDecision> plan{{0, false}};
    stride = std::max<int64_t>(stride, 1);
    for (int64_t start = stride; start < totalSamples; start += stride) plan.push_back({start, false});
    return plan;
}

// Each nominal start k·stride is replaced by the quietest frame boundary near it, but only when
// that boundary is clearly quieter than its neighbourhood. Otherwise the frame-aligned, clamped
// fallback is used. Nominal starts advance by stride whatever earlier chunks chose. A chosen start
// not after the previous one becomes previous + stride, capped at totalSamples.
std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(
    int64_t chunkSamples, int64_t stride, bool canUseWarmupPrefix) const {
    std::vector<ChunkStartDecision> plan{{0, false}};
    stride = std::max<int64_t>(stride, 1);
    int64_t previous = 0;
    const int64_t lastFrame = (totalSamples - 1) / frame;

    struct Search {
        bool any = false;
        int64_t best = 0;
        float bestEnergy = 0;
        float median = 0;
    };
    // Scores the boundaries of frames firstFrame..endFrame, keeping only those after the previous
    // start and not past maximumStart. Returns the quietest of them (earliest on ties) and the
    // upper median of the kept energies, index size/2, for example the third of four.
    const auto search = [&](int64_t firstFrame, int64_t endFrame, int64_t maximumStart) {
        Search found;
        std::vector<float> energies;
        const std::vector<float> scores = boundaryEnergies(firstFrame, endFrame);
        for (int64_t f = firstFrame; f <= endFrame; ++f) {
            const int64_t position = f * frame;
            if (position <= previous || position > maximumStart) continue;
            const float measured = scores[static_cast<std::size_t>(f - firstFrame)];
            // NaN never takes part in a comparison or the sort: it counts as the loudest candidate.
            const float energy = std::isnan(measured) ? std::numeric_limits<float>::infinity() : measured;
            if (!found.any || energy < found.bestEnergy) {
                found.best = position;
                found.bestEnergy = energy;
            }
            found.any = true;
            energies.push_back(energy);
        }
        if (found.any) {
            std::sort(energies.begin(), energies.end());
            found.median = energies[energies.size() / 2];
        }
        return found;
    };

    for (int64_t nominal = stride; nominal < totalSamples; nominal += stride) {
        // The next start is at least one frame after the previous one. It also stays early enough
        // that minimumOverlap samples of the previous chunk's window still overlap it. The
        // fallback is the nominal start floored to a frame, raised to minimumStart, then capped at
        // maximumStart.
        const int64_t minimumStart = previous + frame;
        const int64_t maximumStart = previous + chunkSamples - minimumOverlap;
        const int64_t nominalFrame = nominal / frame;
        const int64_t fallback = std::min(maximumStart, std::max(nominalFrame * frame, minimumStart));

        int64_t chosen = fallback;
        bool flag = false;
        const Search wide =
            search(std::max<int64_t>(1, nominalFrame - 50), std::min(nominalFrame + 50, lastFrame), maximumStart);
        // The ±50-frame search's quietest boundary is accepted only when it is at most 5% of that
        // neighbourhood's median, or when the median is zero.
        if (wide.any && (wide.bestEnergy <= 0.05f * wide.median || wide.median == 0)) {
            chosen = wide.best;
            flag = canUseWarmupPrefix && shouldUseWarmupPrefix(chosen);
            // The flagged start may sit before the fallback while the audio is loud, above 0.8 of
            // the median, both at the fallback and at chosen + chunkSamples − minimumOverlap. In
            // that case the silence move is undone and the fallback is used without a prefix.
            if (wide.median > 0 && flag && chosen < fallback) {
                const int64_t end = chosen + chunkSamples - minimumOverlap;
                if (end < totalSamples) {
                    const float atFallback = boundaryEnergyScore(fallback, frame);
                    const float atEnd = boundaryEnergyScore(end, frame);
                    if (atFallback > 0.8f * wide.median && atEnd > 0.8f * wide.median) {
                        chosen = fallback;
                        flag = false;
                    }
                }
            }
        } else {
            // Without a clear silence nearby, a ±6-frame search with a looser 35% bar is tried.
            // This path never sets the warm-up flag.
            const Search narrow =
                search(std::max<int64_t>(1, nominalFrame - 6), std::min(nominalFrame + 6, lastFrame), maximumStart);
            if (narrow.any && (narrow.bestEnergy <= 0.35f * narrow.median || narrow.median == 0)) chosen = narrow.best;
        }
        const int64_t start = chosen > previous ? chosen : std::min(totalSamples, previous + stride);
        plan.push_back({start, flag});
        previous = start;
    }
    return plan;
}

// Returns true as soon as one of up to ten consecutive 320-sample blocks from position has an RMS
// of at least 0.003, or the blocks reach the end of the recording. Returns false only when all ten
// are quieter than that.
bool ChunkProcessor::shouldUseWarmupPrefix(int64_t position) const {
    constexpr int64_t block = 320;
    for (int64_t b = 0; b < 10; ++b) {
        const int64_t start = position + b * block;
        if (start >= totalSamples) return true;
        if (std::sqrt(meanSquare(start, std::min(block, totalSamples - start))) >= 0.003f) return true;
    }
    return false;
}

// Mean square of centre ± halfWindowSamples, clipped to the recording; 0 when nothing remains.
float ChunkProcessor::boundaryEnergyScore(int64_t centre, int64_t halfWindowSamples) const {
    const int64_t from = std::max<int64_t>(centre - halfWindowSamples, 0);
    const int64_t to = std::min(centre + halfWindowSamples, totalSamples);
    return from < to ? meanSquare(from, to - from) : 0.0f;
}

// Walks back from the end one frame at a time and returns the end of the latest frame-long stretch
// whose RMS is at least 0.0005. Example: a 10-frame recording that is loud only up to frame 7 has
// quiet stretches ending at 10, 9 and 8 frames, so 7·frame is returned. An empty or all-quiet
// recording returns totalSamples.
int64_t ChunkProcessor::speechEndSamples() const {
    if (totalSamples < 1) return totalSamples;
    for (int64_t end = totalSamples; end > 0;) {
        const int64_t start = std::max<int64_t>(end - frame, 0);
        if (std::sqrt(meanSquare(start, end - start)) >= 0.0005f) return end;
        if (end <= frame) break;
        end = start;
    }
    return totalSamples;
}

}  // namespace vocalith
