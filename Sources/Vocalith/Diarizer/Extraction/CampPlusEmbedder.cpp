/*
 * Turns audio into a unit-length speaker embedding in two model passes. A preprocessor maps the
 * scaled waveform to features, and the main model maps those features to an embedding. That
 * embedding is then L2-normalized. The file overload reads and resamples the file, then takes the
 * same path. cosine depends on that normalization, because for unit vectors the dot product equals
 * the cosine similarity.
 */
#include "Vocalith/Diarizer/Extraction/CampPlusEmbedder.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/ML/FeatureProvider.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

namespace vocalith {

namespace ml = platform::ml;

CampPlusEmbedder::CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

CampPlusEmbedder CampPlusEmbedder::load(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
    return CampPlusEmbedder(CampPlusModels::downloadAndLoad(progressHandler, stop));
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
    // Both models must be loaded before any input is built.
    if (!models_.preprocessor || !models_.model) throw ASRError::notInitialized();
    const auto count = static_cast<int64_t>(audio.size());
    // Shape is one batch row by the number of samples.
    const ml::MultiArray waveform({1, count}, ml::DataType::float32);
    float* samples = waveform.data<float>();
    // Scales float samples to the 16-bit integer range; 0.5 becomes 16384.
    for (int64_t i = 0; i < count; ++i) samples[i] = audio[static_cast<std::size_t>(i)] * 32768.0f;

    const auto features = models_.preprocessor->prediction(ml::FeatureProvider{{"waveform", waveform}}).multiArray("features");
    if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
    const auto output = models_.model->prediction(ml::FeatureProvider{{"feats", features}}).multiArray("embedding");
    if (!output) throw ASRError::processingFailed("CAM++ produced no `embedding`");

    std::vector<float> embedding = output.toFloats();
    double sumOfSquares = 0;
    for (const float value : embedding) sumOfSquares += static_cast<double>(value) * value;
    // A NaN or infinity would come back as a vector of NaNs that compares as nothing.
    if (!std::isfinite(sumOfSquares)) throw ASRError::processingFailed("CAM++ produced a non-finite `embedding`");
    // Divided in double: the norm of finite floats can lie beyond a float's range.
    const double divisor = std::max(std::sqrt(sumOfSquares), 1e-9);
    // For example, outputs 3 and 4 have norm 5 and become 0.6 and 0.8. An all-zero output divides
    // by 1e-9 and stays all zero instead of turning into NaN.
    for (float& value : embedding) value = static_cast<float>(value / divisor);
    return embedding;
}

std::vector<float> CampPlusEmbedder::embed(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    const std::vector<float> samples = converter.resampleAudioFile(audioURL);
    return embed(std::span<const float>(samples));
}

float CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) {
    // Lists of different lengths are compared over their shared prefix only; an empty list gives
    // 0.
    const std::size_t n = std::min(a.size(), b.size());
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace vocalith
