/*
 * Sums another run's ten per-stage durations into this one, field by field, and returns *this so
 * that chunk timings can be accumulated.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneStageTimings.hpp"

namespace vocalith {

KokoroAneStageTimings& KokoroAneStageTimings::operator+=(const KokoroAneStageTimings& other) {
    albert += other.albert;
    postAlbert += other.postAlbert;
    alignment += other.alignment;
    prosody += other.prosody;
    noise += other.noise;
    vocoder += other.vocoder;
    tail += other.tail;
    nativeSource += other.nativeSource;
    decoder += other.decoder;
    generator += other.generator;
    return *this;
}

}  // namespace vocalith
