#include "Vocalith/ModelNames.hpp"

#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"

namespace vocalith::ModelNames::Sortformer {

namespace {

// The geometry that differs between builds.
struct Geometry {
    std::int64_t chunkLen;
    std::int64_t chunkRightContext;
    std::int64_t fifoLen;
    std::int64_t spkcacheUpdatePeriod;
};

Geometry geometryOf(Variant::Kind kind) {
    using K = Variant::Kind;
    switch (kind) {
        case K::fastV2:
        case K::fastV2_1: return {6, 7, 40, 31};
        case K::balancedV2:
        case K::balancedV2_1: return {6, 7, 188, 144};
        case K::highContextV2:
        case K::highContextV2_1: return {340, 40, 40, 340};
        case K::efficientV2_1: return {25, 7, 40, 31};
    }
    return {6, 7, 40, 31};
}

}  // namespace

std::string Variant::name() const {
    switch (kind_) {
        case Kind::fastV2: return "Sortformer_v2";
        case Kind::fastV2_1: return "Sortformer_v2.1";
        case Kind::balancedV2: return "SortformerNvidiaLow_v2";
        case Kind::balancedV2_1: return "SortformerNvidiaLow_v2.1";
        case Kind::highContextV2: return "SortformerNvidiaHigh_v2";
        case Kind::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
        case Kind::efficientV2_1: return "SortformerEfficient_v2.1";
    }
    return {};
}

std::string Variant::fileName(ModelPrecision precision) const {
    return precision.subdirectory() + "/" + name() + ".mlmodelc";
}

SortformerConfig Variant::defaultConfiguration() const {
    const Geometry geometry = geometryOf(kind_);
    SortformerConfig config;
    config.modelVariant = *this;
    config.precision = ModelPrecision::fp16;
    config.chunkLen = geometry.chunkLen;
    config.chunkRightContext = geometry.chunkRightContext;
    config.fifoLen = geometry.fifoLen;
    config.spkcacheUpdatePeriod = geometry.spkcacheUpdatePeriod;
    return config;
}

bool Variant::isCompatible(const SortformerConfig& config) const {
    const Geometry geometry = geometryOf(kind_);
    const std::int64_t expected = (geometry.chunkLen + 1 + geometry.chunkRightContext) * 8;
    // Configurations far outside any model's frame counts would overflow; they fit no build.
    std::int64_t window = 0;
    if (__builtin_add_overflow(config.chunkLen, config.chunkLeftContext, &window) ||
        __builtin_add_overflow(window, config.chunkRightContext, &window) ||
        __builtin_mul_overflow(window, config.subsamplingFactor, &window)) {
        return false;
    }
    return window == expected && config.fifoLen == geometry.fifoLen && config.spkcacheLen == 188;
}

}  // namespace vocalith::ModelNames::Sortformer
