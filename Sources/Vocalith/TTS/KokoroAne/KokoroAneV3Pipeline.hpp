#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneV3NativeSource.hpp"

namespace vocalith {

// The v3 acoustic chain: token ids, a 256-value style row and a speed into 24 kHz audio. Text encoder and
// decoder exist as fixed-shape models for a few sizes (buckets); inputs are filled up to the smallest
// bucket that holds them, and inputs no bucket holds fall back to flexible models. Utterances that fit a
// decoder bucket get their harmonic source on the CPU and a source generator (the fast-vocoder route);
// longer ones go through the noise, vocoder and tail models. One synthesis runs at a time.
class KokoroAneV3Pipeline {
public:
    struct Result {
        std::vector<float> samples;  // 600 per acoustic frame
        int64_t acousticFrames = 0;
        std::vector<int32_t> predictedDurations;
        // Milliseconds per model key that ran, plus "NativeSource" on the fast-vocoder route.
        std::map<std::string, double> timings;
        bool usedFastVocoder = false;
    };

    using Models = std::map<std::string, std::shared_ptr<const platform::ml::Model>>;

    static constexpr int maxTokens = 512;
    static constexpr int32_t maxTokenId = 177;
    static constexpr int styleLength = 256;
    static constexpr int samplesPerFrame = 600;

    // Loads the native source, discovers the buckets and opens every model, compiling packages that have
    // no compiled folder yet. Throws KokoroAneV3Error (missingModel) or the platform's error.
    KokoroAneV3Pipeline(const std::filesystem::path& baseDirectory, const std::filesystem::path& fastDirectory,
                        const std::filesystem::path& decoderDirectory);
    // Over models already loaded, keyed as the folder constructor keys them ("Albert", "Albert_32", ...).
    KokoroAneV3Pipeline(Models models, std::vector<int> albertBuckets, std::vector<int> decoderBuckets,
                        KokoroAneV3NativeSource source);

    // Throws KokoroAneV3Error, CancellationError, or the platform's error; the pipeline stays usable.
    Result synthesize(std::span<const int32_t> inputIds, std::span<const float> style, float speed,
                      std::stop_token stop = {});

    const std::vector<int>& albertBuckets() const { return albertBuckets_; }
    const std::vector<int>& decoderBuckets() const { return decoderBuckets_; }

    // The buckets whose models lie in `folder` as "<prefix><count>.mlmodelc" or ".mlpackage", ascending.
    static std::vector<int> buckets(const std::filesystem::path& folder, const std::string& prefix);

private:
    Result run(std::span<const int32_t> inputIds, std::span<const float> style, float speed, const std::stop_token& stop);
    platform::ml::FeatureProvider predict(const std::string& key, platform::ml::FeatureProvider::Dictionary inputs,
                                          Result& result, const std::stop_token& stop) const;
    static platform::ml::MultiArray resizeTime(const platform::ml::MultiArray& array, int64_t length);

    Models models_;
    std::vector<int> albertBuckets_;
    std::vector<int> decoderBuckets_;
    KokoroAneV3NativeSource source_;
    std::mutex lock_;
};

}  // namespace vocalith
