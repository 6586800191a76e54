/*
 * Encodes float samples as a mono 16-bit PCM WAV image in memory. data first checks the rate and
 * length against the header's 32-bit fields, finds the peak when normalising, writes the 44-byte
 * header through the little-endian put helpers, and then appends each sample as converted by
 * pcm16.
 */
#include "Vocalith/Shared/AudioWAV.hpp"

#include <cmath>
#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vocalith {
namespace {

// Writes the least significant byte first, which is the byte order of every RIFF field.
void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Copies exactly four characters and no terminating null, so the argument must be a four-letter
// chunk tag.
void putText(std::vector<uint8_t>& out, const char* text) { out.insert(out.end(), text, text + 4); }

}  // namespace

std::vector<uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate, bool normalize) {
    // A fractional rate is truncated, so 44100.7 is written as 44100. The negated test also
    // rejects NaN, because every comparison with NaN is false.
    const double rate = std::trunc(sampleRate);
    // The byte rate (twice the rate) and the RIFF size must fit their 32-bit fields.
    if (!(rate >= 1.0) || rate * 2.0 > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("WAV sample rate out of range");
    // Each sample takes two bytes, and the RIFF size field holds 36 plus the data bytes, so the
    // count is capped at (2^32 - 1 - 36) / 2.
    if (samples.size() > (std::numeric_limits<uint32_t>::max() - 36u) / 2u)
        throw std::invalid_argument("Too many samples for a WAV file");

    // Non-finite magnitudes are skipped, so a single infinity cannot become the peak and scale
    // every other sample to zero.
    float peak = samples.empty() ? 1.0f : 0.0f;
    for (float x : samples) {
        const float magnitude = std::fabs(x);
        if (std::isfinite(magnitude) && magnitude > peak) peak = magnitude;
    }
    // An all-zero input leaves the peak at 0, and in that case no sample is divided.
    const bool divide = normalize && peak > 0.0f;

    const uint32_t count = static_cast<uint32_t>(samples.size());
    const uint32_t rateField = static_cast<uint32_t>(rate);
    std::vector<uint8_t> out;
    out.reserve(44 + 2 * static_cast<size_t>(count));
    putText(out, "RIFF");
    // The RIFF size counts everything after this field: the remaining 36 header bytes plus two
    // bytes per sample.
    put32(out, 36 + 2 * count);
    putText(out, "WAVE");
    putText(out, "fmt ");
    // The fmt body is 16 bytes: format 1 (integer PCM), one channel, the rate, the byte rate (rate
    // times 2 bytes per frame), block align 2 and 16 bits per sample.
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, rateField);
    put32(out, rateField * 2);
    put16(out, 2);
    put16(out, 16);
    putText(out, "data");
    put32(out, 2 * count);

    for (float x : samples) {
        if (divide) x /= peak;
        // The cast keeps the two's-complement bits, so a negative sample is stored as a signed
        // little-endian value.
        put16(out, static_cast<uint16_t>(pcm16(x)));
    }
    return out;
}

int16_t AudioWAV::pcm16(float sample) {
    // NaN fails both comparisons below, so it has to be caught first. Input below -1 is clamped:
    // -1.5 gives -32767, and 0.5 gives 16383.5, which truncates to 16383.
    if (std::isnan(sample)) return 0;
    if (sample >= 1.0f) return 32767;
    return static_cast<int16_t>(std::max(sample, -1.0f) * 32767.0f);
}

}  // namespace vocalith
