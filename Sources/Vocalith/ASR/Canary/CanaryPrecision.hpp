/*
 * Names the three weight formats of the Canary encoder and decoder and maps each one to its raw
 * string, its encoder and decoder model base names and the compute units those models run on. Each
 * mapping switches on the kind. The three shared constants are built straight from the kinds.
 */
#pragma once

#include <array>
#include <string>

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// Weight format of the Canary recogniser's encoder and decoder.
class CanaryPrecision : public RawValueEnumeration<CanaryPrecision> {
public:
    enum class Kind { int4, fp16, int8 };

    using RawValueEnumeration::RawValueEnumeration;

    static const CanaryPrecision int4, fp16, int8;

    // Lists the three cases in Kind's declaration order, built directly from Kind values through
    // the inherited constructor.
    static const std::array<CanaryPrecision, 3>& allCases() {
        static constexpr std::array<CanaryPrecision, 3> cases{Kind::int4, Kind::fp16, Kind::int8};
        return cases;
    }

    std::string rawValue() const {
        switch (kind()) {
            case Kind::int4: return "int4";
            case Kind::fp16: return "fp16";
            case Kind::int8: return "int8";
        }
        // Reached only for a kind outside the three cases, and then gives an empty string.
        return {};
    }

    // Base names of the precision's encoder and decoder models.
    std::string encoderModel() const {
        switch (kind()) {
            case Kind::int4: return "EncoderInt4";
            // The fp16 weights use the unsuffixed names, so fp16 maps to Encoder and Decoder.
            case Kind::fp16: return "Encoder";
            case Kind::int8: return "EncoderInt8";
        }
        return {};
    }
    std::string decoderModel() const {
        switch (kind()) {
            case Kind::int4: return "DecoderInt4";
            case Kind::fp16: return "Decoder";
            case Kind::int8: return "DecoderInt8";
        }
        return {};
    }
    // Where the encoder and decoder run: the int8 weights have no Neural Engine form.
    platform::ml::ComputeUnits computeUnits() const {
        return kind() == Kind::int8 ? platform::ml::ComputeUnits::cpuOnly : platform::ml::ComputeUnits::cpuAndNeuralEngine;
    }
};

inline constexpr CanaryPrecision CanaryPrecision::int4{Kind::int4};
inline constexpr CanaryPrecision CanaryPrecision::fp16{Kind::fp16};
inline constexpr CanaryPrecision CanaryPrecision::int8{Kind::int8};

}  // namespace vocalith
