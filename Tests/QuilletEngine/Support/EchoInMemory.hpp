#pragma once

#include <vector>

#include "QuilletEngine/Echo.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

namespace quillet::test {

// A sample array as a track (a copy, so it cannot outlive what it reads).
inline vocalith::ArrayAudioSampleSource track(std::vector<float> samples) {
    return vocalith::ArrayAudioSampleSource(std::move(samples));
}

struct EchoCleaned {
    Echo::Result result;
    std::vector<float> samples;  // as many as the microphone track
};

// The whole clean-up in memory, as the echo command does it on files: measures the lag, then cancels.
EchoCleaned cleanInMemory(const Echo::AudioSampleSource& mic, const Echo::AudioSampleSource& reference);
EchoCleaned cleanInMemory(const std::vector<float>& mic, const std::vector<float>& reference);

}  // namespace quillet::test
