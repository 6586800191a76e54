#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsModelPlacement.hpp"

namespace vocalith {

// Compute units per stage model; an absent stage runs on the engine's default for it.
struct PocketTtsComputeUnits {
    using Units = platform::ml::ComputeUnits;

    std::optional<Units> conditioner;
    std::optional<Units> flowLM;
    std::optional<Units> flowDecoder;
    std::optional<Units> mimiDecoder;
    std::optional<Units> mimiEncoder;

    // The units the four stage models of the non-stateful pipeline load with.
    struct Resolved {
        Units conditioner = Units::all;
        Units flowLM = Units::all;
        Units flowDecoder = Units::all;
        Units mimiDecoder = Units::cpuOnly;
        bool operator==(const Resolved&) const = default;
    };

    static PocketTtsComputeUnits defaults() { return {}; }
    static PocketTtsComputeUnits uniform(Units units) { return {units, units, units, units, units}; }
    static PocketTtsComputeUnits avoidNeuralEngine() {
        return {Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuOnly, Units::cpuAndGPU};
    }

    Resolved resolved(const PocketTtsModelPlacement& placement) const {
        return {conditioner.value_or(Units::all),
                flowLM.value_or(placement == PocketTtsModelPlacement::ane ? Units::cpuAndNeuralEngine : Units::all),
                flowDecoder.value_or(Units::all), mimiDecoder.value_or(Units::cpuOnly)};
    }

    bool operator==(const PocketTtsComputeUnits&) const = default;
};

// The label of compute units in the model store's log lines; values outside the four known ones
// (read from elsewhere) show their raw number.
inline std::string pocketTtsLabel(platform::ml::ComputeUnits units) {
    using Units = platform::ml::ComputeUnits;
    switch (units) {
        case Units::cpuOnly:
        case Units::cpuAndGPU:
        case Units::all:
        case Units::cpuAndNeuralEngine: return std::string(platform::ml::computeUnitsName(units));
    }
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

}  // namespace vocalith

template <>
struct std::hash<vocalith::PocketTtsComputeUnits> {
    std::size_t operator()(const vocalith::PocketTtsComputeUnits& units) const noexcept {
        std::size_t seed = 0;
        for (const auto& stage : {units.conditioner, units.flowLM, units.flowDecoder, units.mimiDecoder, units.mimiEncoder}) {
            const std::size_t value = stage ? static_cast<std::size_t>(*stage) + 1 : 0;
            seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        }
        return seed;
    }
};
