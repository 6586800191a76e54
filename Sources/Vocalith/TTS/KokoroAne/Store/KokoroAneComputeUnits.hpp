#pragma once

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/TTS/TtsBackend.hpp"

namespace vocalith {

// Where each of the seven legacy stage models runs.
struct KokoroAneComputeUnits {
    using Units = platform::ml::ComputeUnits;

    Units albert = Units::cpuAndNeuralEngine;
    Units postAlbert = Units::cpuAndNeuralEngine;
    Units alignment = Units::cpuAndNeuralEngine;
    Units prosody = Units::cpuAndNeuralEngine;
    Units noise = Units::cpuAndGPU;
    Units vocoder = Units::cpuAndNeuralEngine;
    Units tail = Units::cpuAndGPU;

    // aneTailGpu, or aneTailCpu on a runtime whose flexible noise and tail stages must run on the CPU;
    // read afresh on every call.
    static KokoroAneComputeUnits defaults();
    static KokoroAneComputeUnits allAne();
    static KokoroAneComputeUnits cpuAndGpu();
    static KokoroAneComputeUnits cpuOnly();
    static KokoroAneComputeUnits aneTailGpu();
    static KokoroAneComputeUnits aneTailCpu();
    static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);

    bool operator==(const KokoroAneComputeUnits&) const = default;
};

}  // namespace vocalith
