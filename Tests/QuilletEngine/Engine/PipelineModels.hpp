#pragma once

// Tiny TorchScript models with the recogniser's and the offline diarizer's contracts, written into a
// models folder as the engine's store lays it out, and the audio that drives them.
//
// Recogniser: every 80 ms frame is one decoding step; word k is a tone of k × 100 Hz, told by its zero
// crossings, so the echo of a word is the same word however faint; a frame with 10 ms that peak below
// 0.05 is a pause. Diarizer: a frame's
// zero-crossing rate tells the voices apart (a low tone is one speaker, a high tone another).

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillet::test {

// The words the recogniser knows, by level.
const std::vector<std::string>& pipelineWords();
int wordLevel(const std::string& word);

void writeAsrModels(const std::filesystem::path& modelsRoot);
void writeDiarizerModels(const std::filesystem::path& modelsRoot);

// Every file below `folder`, by relative path, for serving from the test hub.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder);

// A word as its tone; the word's band picks the voice.
struct SpokenWord {
    std::string word;
    double start = 0;
    double seconds = 0.48;
};
// `words` laid into `seconds` of silence (added to what is there).
void speak(std::vector<float>& track, const std::vector<SpokenWord>& words, double gain = 1.0);
std::vector<float> silence(double seconds);

}  // namespace quillet::test
