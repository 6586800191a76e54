#pragma once

namespace vocalith {

// Wall-clock milliseconds of one synthesis, per stage; a stage a run does not have stays 0.
struct KokoroAneStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;
    // The v3 path's CPU harmonic source, decoder models and source generator.
    double nativeSource = 0;
    double decoder = 0;
    double generator = 0;

    double totalMs() const {
        return albert + postAlbert + alignment + prosody + noise + vocoder + tail + nativeSource + decoder + generator;
    }
    KokoroAneStageTimings& operator+=(const KokoroAneStageTimings& other);
    bool operator==(const KokoroAneStageTimings&) const = default;
};

}  // namespace vocalith
