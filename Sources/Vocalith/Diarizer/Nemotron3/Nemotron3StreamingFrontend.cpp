/*
 * Turns a growing stream of samples into log-mel frames and fixed-size chunks for the streaming
 * diarizer. append only buffers samples. peekChunk runs computeMel, which adds every frame whose
 * input is complete, applies pre-emphasis itself and drops audio no later frame needs; it then
 * cuts the next chunk with its left and right context. commit advances the chunk start and trims
 * frames no later chunk reads, so the calls go peek, run, then commit.
 */
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StreamingFrontend.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {
namespace {

constexpr std::int64_t hop = 160;
constexpr std::int64_t fftSize = 512;
constexpr std::int64_t halfFft = fftSize / 2;

}  // namespace

std::unique_ptr<AudioMelSpectrogram> Nemotron3StreamingFrontend::makeExtractor(float preemph) {
    // computeMel places frames with the same fftSize and hop, so changing only one of the two sets
    // would misalign frames.
    return std::make_unique<AudioMelSpectrogram>(16000, 128, static_cast<int>(fftSize), static_cast<int>(hop), 400,
                                                 preemph, 1, std::ldexp(1.0f, -24),
                                                 AudioMelSpectrogram::LogFloorMode::additive, false);
}

// Pre-emphasis is 0 here because computeMel applies preemph_ itself to the buffer, using the
// retained sample before each span.
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(const Nemotron3Config& config)
    : config_(config), mel_(makeExtractor(0.0f)) {}

void Nemotron3StreamingFrontend::append(std::span<const float> samples) {
    audio_.insert(audio_.end(), samples.begin(), samples.end());
    samplesReceived_ += static_cast<std::int64_t>(samples.size());
}

void Nemotron3StreamingFrontend::reset() {
    audio_.clear();
    audioStart_ = 0;
    samplesReceived_ = 0;
    melCache_.clear();
    melCacheStart_ = 0;
    melFramesComputed_ = 0;
    nextCoreMel_ = 0;
}

void Nemotron3StreamingFrontend::computeMel(bool final) {
    const std::int64_t n = samplesReceived_;
    std::int64_t target = 0;
    // Frame f spans samples [160f − 256, 160f + 256). With n = 16000 samples, the final target is
    // (16000 + 112) / 160 + 1 = 101 frames, padded with zeros past the end. While streaming it is
    // (16000 − 256) / 160 + 1 = 99, the last frame ending at 15936.
    if (final) {
        target = n == 0 ? 0 : (n + fftSize - 400) / hop + 1;
    } else {
        // Only frames whose whole FFT span has arrived.
        target = n < halfFft ? 0 : (n - halfFft) / hop + 1;
    }
    const std::int64_t first = melFramesComputed_;
    if (first >= target) return;

    // The buffer covers frames first..target−1, hop * (count − 1) + fftSize samples starting
    // halfFft before frame `first`. Samples before 0 or not yet received stay zero as padding.
    const std::int64_t begin = hop * first - halfFft;
    std::vector<float> buffer(static_cast<std::size_t>(hop * (target - 1 - first) + fftSize), 0.0f);
    const auto sample = [&](std::int64_t absolute) { return audio_[static_cast<std::size_t>(absolute - audioStart_)]; };
    for (std::size_t j = 0; j < buffer.size(); ++j) {
        const std::int64_t absolute = begin + static_cast<std::int64_t>(j);
        if (absolute < 0 || absolute >= n) continue;
        // Written as the whole-recording extractor does, so the two agree to the bit.
        buffer[j] = absolute == 0 ? sample(0) : sample(absolute) - sample(absolute - 1) * preemph_;
    }
    // The buffer is already padded and pre-emphasised, so the extractor is asked for exactly
    // target − first frames with no padding of its own.
    const auto frames = mel_->computeFlatTransposed(buffer, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded,
                                                    static_cast<int>(target - first));
    melCache_.insert(melCache_.end(), frames.mel.begin(),
                     frames.mel.begin() + static_cast<std::ptrdiff_t>((target - first) * config_.melFeatures));
    melFramesComputed_ = target;

    // Keep one sample before the next frame's span for its pre-emphasis.
    const std::int64_t keepFrom = std::min(n, std::max<std::int64_t>(0, hop * target - halfFft - 1));
    // The next call starts at frame `target`, whose span begins at hop * target − halfFft. One
    // earlier sample is kept for its pre-emphasis, so target 99 keeps samples from 15583 on. The
    // value is clamped to n, and audioStart_ is the absolute index of audio_[0].
    if (keepFrom > audioStart_) {
        audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(keepFrom - audioStart_));
        audioStart_ = keepFrom;
    }
}

std::optional<Nemotron3StreamingFrontend::Chunk> Nemotron3StreamingFrontend::peekChunk(bool final) {
    computeMel(final);
    const std::int64_t s = config_.subsamplingFactor;
    const std::int64_t core = config_.chunkLen * s;
    const std::int64_t left = config_.chunkLeftContext * s;
    const std::int64_t right = config_.chunkRightContext * s;
    const std::int64_t capacity = config_.chunkMelFrames();
    const std::int64_t c = nextCoreMel_;
    const std::int64_t frames = melFramesComputed_;
    if (core <= 0) return std::nullopt;  // a chunk without a core would never advance
    // Streaming waits until the core and the full right context exist. At the end, any remaining
    // frame yields a chunk, with the core and right context cut to what exists.
    if (final ? c >= frames : frames < c + core + right) return std::nullopt;

    Chunk chunk;
    chunk.coreEnd = std::min(c + core, frames);
    chunk.rightOffset = std::min(frames - chunk.coreEnd, right);
    // For example, with subsamplingFactor 8, chunkLen 6, left context 1 and right context 7, the
    // core is 48 frames, left 8 and right 56. The first chunk (c = 0) has no left context and
    // length 104; the next (c = 48) starts at frame 40 with length 112. Both are capped at
    // capacity.
    chunk.leftOffset = std::min(c, left);
    const std::int64_t firstFrame = c - chunk.leftOffset;
    chunk.length = std::min(chunk.coreEnd + chunk.rightOffset - firstFrame, capacity);
    chunk.features.assign(static_cast<std::size_t>(capacity * config_.melFeatures), 0.0f);
    // commit keeps the next chunk's first frame cached, so this offset is never negative when a
    // peek follows a commit.
    const auto from = melCache_.begin() + static_cast<std::ptrdiff_t>((firstFrame - melCacheStart_) * config_.melFeatures);
    std::copy(from, from + static_cast<std::ptrdiff_t>(chunk.length * config_.melFeatures), chunk.features.begin());
    return chunk;
}

void Nemotron3StreamingFrontend::commit(const Chunk& chunk) {
    // nextCoreMel_ changes only here, so a repeated peek starts the chunk at the same frame.
    nextCoreMel_ = chunk.coreEnd;
    const std::int64_t left = config_.chunkLeftContext * config_.subsamplingFactor;
    // The next chunk's left context starts no earlier than coreEnd − left, so the frames before it
    // are read by no later chunk.
    const std::int64_t dropBefore = chunk.coreEnd - left;
    if (dropBefore > melCacheStart_) {
        melCache_.erase(melCache_.begin(),
                        melCache_.begin() + static_cast<std::ptrdiff_t>((dropBefore - melCacheStart_) * config_.melFeatures));
        melCacheStart_ = dropBefore;
    }
}

}  // namespace vocalith
