#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"

namespace vocalith::test {

// What a scripted voice activity model saw on each call.
struct VadCalls {
    std::mutex lock;
    std::vector<std::vector<float>> audio;  // the 4160 input samples of every call
    std::vector<float> hiddenIn;            // hidden_state[0] of every call
};

// A voice activity model with the real contract whose probability is the chunk's mean magnitude (context
// excluded), clipped to 1, and whose hidden state counts the calls. Output names can be changed to test
// the lookup by substring; an empty name leaves that output out; `stateValues` sets how many values the
// state outputs hold.
std::shared_ptr<platform::ml::Model> makeVadModel(std::shared_ptr<VadCalls> calls = nullptr,
                                                  std::vector<std::string> outputNames = {"vad_output", "new_hidden_state",
                                                                                          "new_cell_state"},
                                                  int64_t stateValues = 128);

// Samples of a synthetic signal: `speech` chunks hold a ±0.9 square wave, the others are silent.
std::vector<float> speechAndSilence(const std::vector<bool>& speechChunks, int64_t chunk = 4096);

}  // namespace vocalith::test
