/*
 * Copies between the rank-3 arrays that the encoder, decoder and joint exchange. Every source is
 * read through at(), so any strides and element type work, and outputs are float32.
 * prependMelCachePure and extractMelCachePure join and split the mel-frame cache carried across
 * chunks. The step functions cut single time steps out of encoder outputs, either into reused
 * buffers (fill…) or into new arrays (extract…).
 */
#include <algorithm>
#include <array>

#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// Element (0, i, j) of a rank-3 source, through its own strides and element type.
float at(const ml::MultiArray& array, int64_t i, int64_t j) {
    const std::array<int64_t, 3> index{0, i, j};
    return static_cast<float>(array.value(index));
}

// Zero for a null array or for one that is not rank 3, which makes every loop over it empty.
int64_t dimension(const ml::MultiArray& array, std::size_t axis) {
    return array && array.shape().size() == 3 ? array.shape()[axis] : 0;
}

}  // namespace

ml::MultiArray StreamingNemotronMultilingualAsrManager::prependMelCachePure(const ml::MultiArray& melCache,
                                                                           const ml::MultiArray& chunkMel,
                                                                           int64_t totalMelFrames, int64_t melFeatures,
                                                                           int64_t preEncodeCache) {
    // Cache frames fill columns from 0, and the chunk's mel is written from column preEncodeCache
    // on, overwriting any cache frames past that point. Example: total 100, preEncodeCache 9, a
    // 9-frame cache and a 91-frame chunk fill columns 0–8 and 9–99.
    ml::MultiArray out(ml::Shape{1, melFeatures, totalMelFrames}, ml::DataType::float32);
    float* data = out.data<float>();
    // Rows and frames beyond what a source holds are left zero rather than read out of bounds.
    const int64_t cacheRows = std::min(melFeatures, dimension(melCache, 1));
    const int64_t cached = std::min(totalMelFrames, dimension(melCache, 2));
    for (int64_t i = 0; i < cacheRows; ++i) {
        for (int64_t j = 0; j < cached; ++j) data[i * totalMelFrames + j] = at(melCache, i, j);
    }
    const int64_t start = std::clamp<int64_t>(preEncodeCache, 0, totalMelFrames);
    const int64_t rows = std::min(melFeatures, dimension(chunkMel, 1));
    const int64_t frames = std::min(totalMelFrames - start, dimension(chunkMel, 2));
    for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < frames; ++j) data[i * totalMelFrames + start + j] = at(chunkMel, i, j);
    }
    return out;
}

ml::MultiArray StreamingNemotronMultilingualAsrManager::extractMelCachePure(const ml::MultiArray& chunkMel,
                                                                           int64_t melFeatures,
                                                                           int64_t preEncodeCache) {
    const int64_t frames = dimension(chunkMel, 2);
    // Keeps the chunk's last preEncodeCache frames, or all of its frames when the chunk is
    // shorter. Example: a 91-frame chunk with preEncodeCache 9 keeps frames 82–90.
    const int64_t kept = std::max<int64_t>(0, std::min(frames, preEncodeCache));
    ml::MultiArray out(ml::Shape{1, melFeatures, kept}, ml::DataType::float32);
    float* data = out.data<float>();
    const int64_t rows = std::min(melFeatures, dimension(chunkMel, 1));
    for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < kept; ++j) data[i * kept + j] = at(chunkMel, i, frames - kept + j);
    }
    return out;
}

void StreamingNemotronMultilingualAsrManager::fillEncoderStep(const ml::MultiArray& into, const ml::MultiArray& encoded,
                                                              int64_t timeIndex) {
    // encoded is laid out [1, channels, time]. Channel i of the chosen time step goes to linear
    // index i of into; a time index out of range leaves into unchanged.
    const int64_t channels = std::min(dimension(encoded, 1), into.count());
    if (timeIndex < 0 || timeIndex >= dimension(encoded, 2)) return;
    for (int64_t i = 0; i < channels; ++i) into.setValue(i, at(encoded, i, timeIndex));
}

ml::MultiArray StreamingNemotronMultilingualAsrManager::extractEncoderStep(const ml::MultiArray& encoded,
                                                                          int64_t timeIndex) {
    ml::MultiArray out(ml::Shape{1, dimension(encoded, 1), 1}, ml::DataType::float32);
    fillEncoderStep(out, encoded, timeIndex);
    return out;
}

void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(const ml::MultiArray& into,
                                                                  const ml::MultiArray& encoderProj,
                                                                  int64_t timeIndex) {
    // encoderProj is laid out [1, time, width], with time before width, unlike encoded.
    const int64_t width = std::min(dimension(encoderProj, 2), into.count());
    if (timeIndex < 0 || timeIndex >= dimension(encoderProj, 1)) return;
    for (int64_t i = 0; i < width; ++i) into.setValue(i, at(encoderProj, timeIndex, i));
}

ml::MultiArray StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(const ml::MultiArray& encoderProj,
                                                                              int64_t timeIndex) {
    ml::MultiArray out(ml::Shape{1, 1, dimension(encoderProj, 2)}, ml::DataType::float32);
    fillEncoderProjStep(out, encoderProj, timeIndex);
    return out;
}

ml::MultiArray StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(const ml::MultiArray& decoderOut) {
    const int64_t width = dimension(decoderOut, 1);
    ml::MultiArray out(ml::Shape{1, width, 1}, ml::DataType::float32);
    // A decoder output with no time step leaves the new array as it was constructed.
    if (dimension(decoderOut, 2) < 1) return out;
    float* data = out.data<float>();
    for (int64_t i = 0; i < width; ++i) data[i] = at(decoderOut, i, 0);
    return out;
}

}  // namespace vocalith
