#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/ASR/Canary/CanaryModels.hpp"

namespace vocalith {

// Greedy encoder-decoder recognition with the Canary models. Audio of up to one 15 s window is decoded
// whole; longer audio in 15 s windows 12 s apart whose token streams are joined at their overlap. The
// models and prompt never change after construction and each call makes its own arrays, so calls from
// several threads need no serialising.
class CanaryManager {
public:
    CanaryManager(CanaryModels models, std::vector<int32_t> prompt);
    static CanaryManager load(const CanaryPrecision& precision, const DownloadProgressHandler& progressHandler = {});

    std::string transcribe(const std::filesystem::path& audioURL) const;
    std::string transcribe(std::span<const float> audio) const;

    // [start, end) sample ranges of the windows that cover `sampleCount` samples; one window, possibly
    // empty, for audio that fits in one.
    static std::vector<std::pair<int64_t, int64_t>> windowRanges(int64_t sampleCount);
    static std::vector<int64_t> mergeTokenStreams(std::span<const int64_t> prefix, std::span<const int64_t> suffix,
                                                  int64_t windowTokens, int64_t minMatch);
    // Index of the largest element in logical order; the lowest on ties, and NaN never wins.
    static int64_t argmax(const platform::ml::MultiArray& logits);
    std::string detokenize(const std::vector<int64_t>& tokens) const;

private:
    std::vector<int64_t> transcribeWindow(std::span<const float> audio) const;
    std::pair<platform::ml::MultiArray, platform::ml::MultiArray> runPreprocessor(std::span<const float> audio) const;
    std::pair<platform::ml::MultiArray, int64_t> runEncoder(const platform::ml::MultiArray& mel,
                                                            const platform::ml::MultiArray& melLength) const;
    static std::pair<platform::ml::MultiArray, platform::ml::MultiArray> makeDecoderContext(
        const platform::ml::MultiArray& encoder, int64_t encoderLength);
    std::vector<int64_t> greedyDecode(const platform::ml::MultiArray& embeddings,
                                      const platform::ml::MultiArray& encoderMask) const;
    int64_t decoderSequenceLength() const;

    CanaryModels models_;
    std::vector<int32_t> prompt_;
};

}  // namespace vocalith
