/*
 * Stateless arithmetic between the StyleTTS2 models, working on flat row-major float buffers.
 * roundDurations turns per-token duration logits into whole frame counts. buildAlignmentMatrix
 * expands those counts into a token-by-frame matrix of ones. matmulAligned multiplies
 * channel-by-token features by that matrix, so each token's column is repeated across its frames.
 * transposeLast2D and hifiganShift rearrange such buffers, and blendStyle mixes a predicted and a
 * reference style vector half by half. Row and column counts travel beside each buffer, and
 * requireCount checks them against its size before indexing.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"

#include <Eigen/Core>

#include <cmath>
#include <stdexcept>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace vocalith {

namespace {

// Rejects negative dimensions and any buffer whose size is not rows*cols, so the index arithmetic
// in the callers stays inside the vector; for example, 6 values pass as 2x3 but fail as 2x4.
void requireCount(const std::vector<float>& values, int64_t rows, int64_t cols, const char* what) {
    if (rows < 0 || cols < 0 || static_cast<int64_t>(values.size()) != rows * cols)
        throw std::invalid_argument(std::string("StyleTTS2GlueOps: ") + what + " does not hold rows x columns values");
}

}  // namespace

// A token's duration is the rounded sum of sigmoid(logit) over its C bins, so it lies between 0
// and C before the floor below. For example, logits 0, 0, 0 give 0.5*3 = 1.5, which rounds to 2
// frames.
std::vector<int64_t> StyleTTS2GlueOps::roundDurations(const platform::ml::MultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.size() != 3)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", platform::ml::describeShape(shape));
    const int64_t frames = shape[1];
    const int64_t bins = shape[2];
    std::vector<int64_t> durations;
    // A zero batch dimension yields no durations; otherwise only batch index 0 is read.
    if (shape[0] < 1) return durations;
    durations.reserve(static_cast<size_t>(frames));
    for (int64_t t = 0; t < frames; ++t) {
        float sum = 0.0f;
        for (int64_t c = 0; c < bins; ++c) {
            const int64_t index[3] = {0, t, c};
            const float x = static_cast<float>(logits.value(index));
            // 1/(e^-x + 1) is the logistic sigmoid, so each bin adds a value between 0 and 1.
            sum += 1.0f / (std::exp(-x) + 1.0f);
        }
        // A NaN logit makes the sum NaN; such a token still gets its one frame rather than an undefined cast.
        const float rounded = std::round(sum);
        // Rounded sums of 0 and 1 both become 1, so every token covers at least one frame; a sum
        // of 3.4 gives 3.
        durations.push_back(std::isfinite(rounded) && rounded >= 2.0f ? static_cast<int64_t>(rounded) : 1);
    }
    return durations;
}

// Negative durations count as 0, both in the total and in the rows. For durations {2,1,3} the
// total is 6: row 0 has ones at frames 0-1, row 1 at frame 2, and row 2 at frames 3-5, so every
// frame column holds exactly one 1.
std::pair<std::vector<float>, int64_t> StyleTTS2GlueOps::buildAlignmentMatrix(const std::vector<int64_t>& durations) {
    int64_t total = 0;
    for (int64_t d : durations) total += std::max<int64_t>(d, 0);
    // N x total floats, all zero; a total of 0 gives an empty matrix.
    std::vector<float> matrix(durations.size() * static_cast<size_t>(total), 0.0f);
    int64_t start = 0;
    for (size_t i = 0; i < durations.size(); ++i) {
        const int64_t d = std::max<int64_t>(durations[i], 0);
        float* row = matrix.data() + i * static_cast<size_t>(total);
        for (int64_t f = start; f < start + d; ++f) row[f] = 1.0f;
        start += d;
    }
    return {std::move(matrix), total};
}

// The result is channels x totalFrames, row-major. With an alignment from buildAlignmentMatrix,
// frame f's column equals the feature column of the token covering f.
std::vector<float> StyleTTS2GlueOps::matmulAligned(const std::vector<float>& features, int64_t channels, int64_t realN,
                                                   const std::vector<float>& alignment, int64_t totalFrames) {
    requireCount(features, channels, realN, "features");
    requireCount(alignment, realN, totalFrames, "alignment");
    // One blocked matrix product rather than a triple loop: the frame count reaches tens of thousands.
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    std::vector<float> out(static_cast<size_t>(channels * totalFrames), 0.0f);
    // The product is written straight into out through a mapped view; noalias tells Eigen the
    // destination does not overlap the operands, so no temporary is made.
    Eigen::Map<RowMajor> product(out.data(), channels, totalFrames);
    product.noalias() = Eigen::Map<const RowMajor>(features.data(), channels, realN) *
                        Eigen::Map<const RowMajor>(alignment.data(), realN, totalFrames);
    return out;
}

// Element (r, c) moves from r*cols+c to c*rows+r; for example, 2x3 [a b c; d e f] becomes 3x2 [a
// d; b e; c f].
std::vector<float> StyleTTS2GlueOps::transposeLast2D(const std::vector<float>& values, int64_t rows, int64_t cols) {
    requireCount(values, rows, cols, "matrix");
    std::vector<float> out(values.size());
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) out[static_cast<size_t>(c * rows + r)] = values[static_cast<size_t>(r * cols + c)];
    return out;
}

// For each channel, [x0 x1 x2 x3] becomes [x0 x0 x1 x2]. Zero or negative channels return empty
// before the size check.
std::vector<float> StyleTTS2GlueOps::hifiganShift(const std::vector<float>& values, int64_t channels, int64_t frames) {
    if (channels <= 0) return {};
    requireCount(values, channels, frames, "frame features");
    std::vector<float> out(values.size());
    for (int64_t c = 0; c < channels; ++c) {
        const float* in = values.data() + c * frames;
        float* o = out.data() + c * frames;
        if (frames > 0) o[0] = in[0];
        for (int64_t f = 1; f < frames; ++f) o[f] = in[f - 1];
    }
    return out;
}

// On the first split entries, ref = alpha*pred + (1-alpha)*ref; on the rest, s does the same with
// beta. Alpha 1 takes the prediction alone and 0 the reference alone; alpha 0.3 with pred 1 and
// ref 0 gives 0.3.
std::pair<std::vector<float>, std::vector<float>> StyleTTS2GlueOps::blendStyle(const std::vector<float>& sPred256,
                                                                               const std::vector<float>& refS256,
                                                                               float alpha, float beta) {
    constexpr size_t dim = StyleTTS2Constants::styleDim;
    constexpr size_t split = StyleTTS2Constants::refSplit;
    if (sPred256.size() != dim || refS256.size() != dim)
        throw std::invalid_argument("StyleTTS2GlueOps: style vectors must hold 256 values");
    std::vector<float> ref(split), s(dim - split);
    for (size_t i = 0; i < split; ++i) ref[i] = alpha * sPred256[i] + (1.0f - alpha) * refS256[i];
    for (size_t i = 0; i < dim - split; ++i) s[i] = beta * sPred256[split + i] + (1.0f - beta) * refS256[split + i];
    return {std::move(ref), std::move(s)};
}

}  // namespace vocalith
