#pragma once

#include <optional>
#include <string_view>
#include <tuple>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// The three state tensors a cache-aware streaming encoder carries from one chunk to the next.
namespace EncoderCacheManager {

struct CacheConfig {
    platform::ml::Shape channelShape;
    platform::ml::Shape timeShape;
    platform::ml::Shape lenShape;
};

struct Caches {
    platform::ml::MultiArray channel;
    platform::ml::MultiArray time;
    platform::ml::MultiArray len;
};

struct ExtractedCaches {
    std::optional<platform::ml::MultiArray> channel;
    std::optional<platform::ml::MultiArray> time;
    std::optional<platform::ml::MultiArray> len;
};

// A new all-zero array; creation errors (a negative dimension, no memory) are thrown unchanged.
platform::ml::MultiArray createZeroArray(const platform::ml::Shape& shape, platform::ml::DataType dataType);
// Zeroed float channel and time caches and an integer length cache.
Caches createInitialCaches(const CacheConfig& config);
// The named arrays of an encoder output, each absent when the output lacks it.
ExtractedCaches extractCachesFromOutput(const platform::ml::FeatureProvider& output, std::string_view channelKey,
                                        std::string_view timeKey, std::string_view lenKey);

// The output array that replaces `current`: none when the output lacks it. An array of another shape is
// refused with ASRError::processingFailed, since it would go straight back into the encoder.
std::optional<platform::ml::MultiArray> replacementCache(const platform::ml::FeatureProvider& output,
                                                         std::string_view name,
                                                         const platform::ml::MultiArray& current);

}  // namespace EncoderCacheManager

}  // namespace vocalith
