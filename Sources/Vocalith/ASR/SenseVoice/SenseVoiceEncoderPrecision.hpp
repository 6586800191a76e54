/*
 * Enumerates the three SenseVoice encoder weight formats and maps each to its raw name, the
 * encoder model's base file name and its compute units. fp32 may use all units, while fp16 and
 * int8 are limited to CPU and Neural Engine. allCases lists them in fp16, int8, fp32 order.
 */
#pragma once

#include <array>
#include <string>

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// Weight format of the SenseVoice encoder; the preprocessor exists once.
class SenseVoiceEncoderPrecision : public RawValueEnumeration<SenseVoiceEncoderPrecision> {
public:
    enum class Kind { fp16, int8, fp32 };

    using RawValueEnumeration::RawValueEnumeration;

    static const SenseVoiceEncoderPrecision fp16, int8, fp32;

    // A function-local static constexpr array, so the returned reference stays valid for the whole
    // program.
    static const std::array<SenseVoiceEncoderPrecision, 3>& allCases() {
        static constexpr std::array<SenseVoiceEncoderPrecision, 3> cases{Kind::fp16, Kind::int8, Kind::fp32};
        return cases;
    }

    std::string rawValue() const {
        switch (kind()) {
            case Kind::fp16: return "fp16";
            case Kind::int8: return "int8";
            case Kind::fp32: return "fp32";
        }
        // Reached only for a Kind value outside the three enumerators, which yields an empty name.
        return {};
    }
    std::string encoderModel() const {
        switch (kind()) {
            case Kind::fp16: return "SenseVoiceSmall";
            case Kind::int8: return "SenseVoiceSmall_int8";
            case Kind::fp32: return "SenseVoiceSmall_fp32";
        }
        return {};
    }
    platform::ml::ComputeUnits encoderComputeUnits() const {
        return kind() == Kind::fp32 ? platform::ml::ComputeUnits::all : platform::ml::ComputeUnits::cpuAndNeuralEngine;
    }
};

inline constexpr SenseVoiceEncoderPrecision SenseVoiceEncoderPrecision::fp16{Kind::fp16};
inline constexpr SenseVoiceEncoderPrecision SenseVoiceEncoderPrecision::int8{Kind::int8};
inline constexpr SenseVoiceEncoderPrecision SenseVoiceEncoderPrecision::fp32{Kind::fp32};

}  // namespace vocalith
