/*
 * Loads the Mimi decoder's starting state from raw float files and runs one decoder step per
 * latent frame. loadMimiInitialState makes one float32 tensor for each name in the keys' state
 * shapes and fills it from "<name>.bin" under constants_bin/mimi_init_state when that file exists.
 * runMimiDecoder feeds the first latentDim values, plus every mapped state tensor, to the model.
 * It returns the frame's audio samples and writes each state output back under its input name.
 * Frames must therefore go through runMimiDecoder in order, with the same MimiState from one call
 * to the next.
 */
#include <fstream>

#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace vocalith {

namespace ml = platform::ml;
namespace fs = std::filesystem;

PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const fs::path& languageFolder,
                                                                           const PocketTtsMimiKeys& mimiKeys) {
    const fs::path folder = languageFolder / "constants_bin" / "mimi_init_state";
    MimiState state;
    for (const auto& [name, shape] : mimiKeys.stateShapes) {
        ml::MultiArray array(shape, ml::DataType::float32);
        // A tensor with zero elements has nothing to read, so it is stored as made and no file is
        // looked for.
        if (array.count() == 0) {
            state.tensors.insert_or_assign(name, array);
            continue;
        }
        // Names come from the model's description: keep them to one file inside the folder.
        const bool plainName = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
        const fs::path file = folder / (name + ".bin");
        // A name that is not plain, or a file that is absent, is not an error: the array is stored
        // as newly made.
        if (plainName && fs::exists(file)) {
            // The byte count follows from the shape, for example a shape of {1, 512, 4} gives 2048
            // floats, which is 8192 bytes.
            const auto expected = static_cast<uintmax_t>(array.count()) * sizeof(float);
            const auto size = fs::file_size(file);
            // A state of the wrong size would start the decoder from a state the pack never meant.
            if (size != expected) {
                throw PocketTTSError::processingFailed("PocketTTS Mimi initial state " + name + ".bin has " + std::to_string(size) +
                                                       " bytes, expected " + std::to_string(expected));
            }
            std::ifstream in(file, std::ios::binary);
            // The bytes go straight into the array's buffer, so the file must hold the floats
            // contiguously and in host byte order.
            if (!in.read(static_cast<char*>(array.dataPointer()), static_cast<std::streamsize>(expected))) {
                throw fs::filesystem_error("cannot read Mimi initial state", file, std::make_error_code(std::errc::io_error));
            }
        }
        state.tensors.insert_or_assign(name, array);
    }
    return state;
}

// Runs one decoder step. The inputs are the latent plus the current state, and the outputs replace
// that state in place, so the next call continues from this frame.
std::vector<float> PocketTtsSynthesizer::runMimiDecoder(std::span<const float> latent, MimiState& state, const ml::Model& model,
                                                        const PocketTtsMimiKeys& mimiKeys) {
    constexpr int dim = PocketTtsConstants::latentDim;
    // Only the first latentDim values are used; a longer span is accepted and the rest is ignored.
    if (latent.size() < static_cast<size_t>(dim)) {
        throw PocketTTSError::processingFailed("PocketTTS latent has " + std::to_string(latent.size()) + " values, expected 32");
    }
    ml::MultiArray latentArray({1, dim}, ml::DataType::float32);
    std::copy_n(latent.begin(), dim, latentArray.data<float>());
    ml::FeatureProvider::Dictionary inputs{{"latent", latentArray}};
    // Every mapped state input must already be in the state. The initial state holds only names
    // from stateShapes, so a mapping input that is not among them throws here.
    for (const auto& pair : mimiKeys.stateMapping) {
        const auto found = state.tensors.find(pair.input);
        if (found == state.tensors.end()) throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
        inputs.insert_or_assign(pair.input, found->second);
    }
    const auto output = model.prediction(ml::FeatureProvider(std::move(inputs)));
    const ml::MultiArray audio = output.multiArray(mimiKeys.audioOutput);
    if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
    auto samples = readFloats(audio, PocketTtsConstants::samplesPerFrame, "Mimi audio output");
    // State is replaced only after the audio was read. If a state output is missing, the pairs
    // before it have already been replaced when the throw happens.
    for (const auto& pair : mimiKeys.stateMapping) {
        const ml::MultiArray next = output.multiArray(pair.output);
        if (!next) throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " + pair.input + ")");
        state.tensors.insert_or_assign(pair.input, next);
    }
    return samples;
}

}  // namespace vocalith
