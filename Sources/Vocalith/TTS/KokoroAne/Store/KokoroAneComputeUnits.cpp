/*
 * Builds the per-stage placements for the seven legacy models. Presets come from two helpers: one
 * gives every stage the same units, and the other keeps stages on the neural engine except noise
 * and tail. fromPreset maps the public preset onto them.
 */
#include "Vocalith/TTS/KokoroAne/Store/KokoroAneComputeUnits.hpp"

#include "Platform/ML/Capabilities.hpp"

namespace vocalith {

namespace {

using Units = platform::ml::ComputeUnits;

KokoroAneComputeUnits uniform(Units units) { return {units, units, units, units, units, units, units}; }

KokoroAneComputeUnits aneWithTail(Units tail) {
    const Units ane = Units::cpuAndNeuralEngine;
    // Positions follow the field order, so the fifth and seventh entries are noise and tail.
    return {ane, ane, ane, ane, tail, ane, tail};
}

}  // namespace

KokoroAneComputeUnits KokoroAneComputeUnits::defaults() {
    return platform::ml::capabilities().flexibleTailStagesNeedCpu ? aneTailCpu() : aneTailGpu();
}
KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return uniform(Units::cpuAndNeuralEngine); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return uniform(Units::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return uniform(Units::cpuOnly); }
KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu() { return aneWithTail(Units::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::aneTailCpu() { return aneWithTail(Units::cpuOnly); }

KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset.value()) {
        case TtsComputeUnitPreset::Value::allAne: return allAne();
        case TtsComputeUnitPreset::Value::cpuAndGpu: return cpuAndGpu();
        case TtsComputeUnitPreset::Value::cpuOnly: return cpuOnly();
        case TtsComputeUnitPreset::Value::aneTailGpu: return aneTailGpu();
        case TtsComputeUnitPreset::Value::defaultPreset: break;
    }
    // defaultPreset, and any value not handled above, resolves to defaults.
    return defaults();
}

}  // namespace vocalith
