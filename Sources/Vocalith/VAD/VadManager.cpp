/*
 * Loads the recurrent voice activity model, downloading it when needed, and runs it one
 * 4096-sample chunk at a time. processChunk fits the input to one chunk and keeps its tail as the
 * next call's context. It then calls processUnifiedModel, which fills the input arrays, runs the
 * prediction and reads the probability and the new hidden and cell states by name. The input
 * arrays are a pooled set lent to one call at a time, else fresh ones. processAudioSamples threads
 * each output state into the next chunk; the file and buffer overloads first convert their audio
 * with the audio converter.
 */
#include "Vocalith/VAD/VadManager.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The audio input holds the carried-over context followed by one chunk; the recurrent states are
// single rows of stateLength values.
const ml::Shape audioShape{1, VadState::contextLength + VadManager::chunkSize};
const ml::Shape stateShape{1, VadState::stateLength};

// The first `count` values of an output, which must hold at least that many.
bool readLeading(const ml::MultiArray& array, int64_t count, std::vector<float>& into) {
    // Fails when the array is shorter than asked, so callers can report the size instead of
    // reading past the end.
    if (array.count() < count) return false;
    into.resize(static_cast<std::size_t>(count));
    // Fast copy only for contiguous float32 data with enough extent; any other layout or type is
    // read element by element and converted to float.
    if (array.dataType() == ml::DataType::float32 && array.isContiguous() && array.extent() >= count) {
        const float* data = array.data<float>();
        std::copy(data, data + count, into.begin());
    } else {
        for (int64_t i = 0; i < count; ++i) into[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    }
    return true;
}

}  // namespace

// Loads from the default base folder; a failed load throws out of the constructor.
VadManager::VadManager(const VadConfig& config, const DownloadProgressHandler& progressHandler) : config_(config) {
    initialize(std::nullopt, progressHandler);
}

VadManager::VadManager(const VadConfig& config, const std::filesystem::path& modelDirectory,
                       const DownloadProgressHandler& progressHandler)
    : config_(config) {
    initialize(modelDirectory, progressHandler);
}

void VadManager::initialize(const std::optional<std::filesystem::path>& baseDirectory,
                            const DownloadProgressHandler& progressHandler) {
    const auto start = Clock::now();
    loadUnifiedModel(baseDirectory, progressHandler);
    char elapsed[32];
    // Formats the elapsed seconds with two decimals for the log line.
    std::snprintf(elapsed, sizeof elapsed, "%.2f", secondsSince(start));
    logger_.info("VAD system initialized in " + std::string(elapsed) + "s");
}

// No loading and no timing here; a null model leaves isAvailable false, and processChunk then
// throws notInitialized.
VadManager::VadManager(const VadConfig& config, std::shared_ptr<ml::Model> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

std::filesystem::path VadManager::getDefaultBaseDirectory() {
    return MLModelConfigurationUtils::applicationSupportDirectory() / "Vocalith";
}

void VadManager::loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                                  const DownloadProgressHandler& progressHandler) {
    const std::filesystem::path modelsFolder = baseDirectory.value_or(getDefaultBaseDirectory()) / "Models";
    const auto& required = ModelNames::VAD::requiredModels();
    const std::vector<std::string> names(required.begin(), required.end());
    // Every required model is fetched, but only the entry keyed by the silero file name is kept.
    const auto models = ModelHub::loadModels(Repo::vad, names, modelsFolder, config_.computeUnits, std::nullopt,
                                             DownloadConfig::defaults(), progressHandler);
    const auto found = models.find(std::string(ModelNames::VAD::sileroVadFile));
    // A missing entry and an entry holding no model are treated alike.
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = found->second;
    logger_.info("VAD model loaded successfully");
}

ml::MultiArray VadManager::featureValue(const ml::FeatureProvider& output,
                                        const std::vector<std::string>& matchingSubstrings) {
    // Exact names are tried first for every candidate, before any substring search.
    for (const auto& candidate : matchingSubstrings) {
        if (auto array = output.multiArray(candidate)) return array;
    }
    const auto names = output.featureNames();
    // The fallback is case-insensitive: candidate "vad_output" matches a feature named
    // "VAD_OUTPUT_0".
    for (const auto& candidate : matchingSubstrings) {
        const std::string wanted = lowercased(candidate);
        for (const auto& name : names) {
            if (lowercased(name).find(wanted) == std::string::npos) continue;
            if (auto array = output.multiArray(name)) return array;
            break;  // the first match holds no array: go on with the next candidate
        }
    }
    return {};
}

// The lock covers only the lent flag, so a second concurrent call gets fresh aligned arrays
// instead of waiting for a prediction to finish.
VadManager::ChunkInputs VadManager::takeInputs() {
    {
        std::lock_guard guard(inputsLock_);
        if (!pooledInputsLent_) {
            pooledInputsLent_ = true;
            try {
                return {memoryOptimizer_.getPooledBuffer("vad_audio_input", audioShape, ml::DataType::float32),
                        memoryOptimizer_.getPooledBuffer("vad_hidden_state", stateShape, ml::DataType::float32),
                        memoryOptimizer_.getPooledBuffer("vad_cell_state", stateShape, ml::DataType::float32), true};
            } catch (...) {
                // If the pool throws, the flag is cleared; otherwise every later call would get
                // fresh arrays.
                pooledInputsLent_ = false;
                throw;
            }
        }
    }
    // Fresh arrays are marked unpooled, so returnInputs leaves the flag alone for them.
    return {memoryOptimizer_.createAlignedArray(audioShape, ml::DataType::float32),
            memoryOptimizer_.createAlignedArray(stateShape, ml::DataType::float32),
            memoryOptimizer_.createAlignedArray(stateShape, ml::DataType::float32), false};
}

void VadManager::returnInputs(const ChunkInputs& inputs) {
    if (!inputs.pooled) return;
    std::lock_guard guard(inputsLock_);
    pooledInputsLent_ = false;
}

void VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& inputState, float& probability,
                                     std::vector<float>& hidden, std::vector<float>& cell) {
    const ChunkInputs inputs = takeInputs();
    // Hands the inputs back on every exit, the throws below included, so the pooled set is never
    // left lent.
    struct Return {
        VadManager& manager;
        const ChunkInputs& inputs;
        ~Return() { manager.returnInputs(inputs); }
    } giveBack{*this, inputs};

    // Context longer than contextLength is cut; chunk samples always start at offset
    // contextLength, whatever the context length.
    const auto context = std::span<const float>(inputState.context)
                             .first(std::min<std::size_t>(inputState.context.size(), VadState::contextLength));
    memoryOptimizer_.optimizedCopy(std::span<const float>(), inputs.audio, 0, true);
    memoryOptimizer_.optimizedCopy(context, inputs.audio, 0, false);
    memoryOptimizer_.optimizedCopy(chunk.first(std::min<std::size_t>(chunk.size(), chunkSize)), inputs.audio,
                                   VadState::contextLength, false);
    const auto stateSpan = [](const std::vector<float>& values) {
        return std::span<const float>(values).first(std::min<std::size_t>(values.size(), VadState::stateLength));
    };
    memoryOptimizer_.optimizedCopy(stateSpan(inputState.hiddenState), inputs.hidden, 0, true);
    memoryOptimizer_.optimizedCopy(stateSpan(inputState.cellState), inputs.cell, 0, true);

    // The input names must match the model's own inputs.
    const ml::FeatureProvider output = vadModel_->prediction(
        ml::FeatureProvider{{"audio_input", inputs.audio}, {"hidden_state", inputs.hidden}, {"cell_state", inputs.cell}});

    const ml::MultiArray vadOutput = featureValue(output, {"vad_output"});
    if (!vadOutput) {
        logger_.error("No vad output found");
        throw VadError::modelProcessingFailed("No VAD output");
    }
    const ml::MultiArray newHidden = featureValue(output, {"new_hidden_state"});
    if (!newHidden) {
        logger_.error("No new hidden state output found");
        throw VadError::modelProcessingFailed("No new hidden state output");
    }
    const ml::MultiArray newCell = featureValue(output, {"new_cell_state"});
    if (!newCell) {
        logger_.error("No new cell state output found");
        throw VadError::modelProcessingFailed("No new cell state output");
    }
    // Outputs come from outside: a short array is an error, never a read past its end.
    if (vadOutput.count() < 1) throw VadError::modelProcessingFailed("VAD output is empty");
    probability = static_cast<float>(vadOutput.value(int64_t{0}));
    if (!readLeading(newHidden, VadState::stateLength, hidden)) {
        throw VadError::modelProcessingFailed("New hidden state output holds " + std::to_string(newHidden.count()) +
                                              " values, expected at least 128");
    }
    if (!readLeading(newCell, VadState::stateLength, cell)) {
        throw VadError::modelProcessingFailed("New cell state output holds " + std::to_string(newCell.count()) +
                                              " values, expected at least 128");
    }
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = Clock::now();
    // A missing state means the start of a signal.
    const VadState& state = inputState ? *inputState : VadState::initial();

    // The model takes exactly one chunk: longer input is cut, shorter input repeats its last sample.
    std::vector<float> fitted(static_cast<std::size_t>(chunkSize), chunk.empty() ? 0.0f : chunk.back());
    // A 1000-sample chunk keeps its 1000 samples, then repeats chunk[999] 3096 times; an empty
    // chunk gives 4096 zeros.
    std::copy_n(chunk.begin(), std::min<std::size_t>(chunk.size(), fitted.size()), fitted.begin());

    VadResult result;
    // The next context is the last contextLength samples of the fitted chunk, so padding repeats
    // can be part of it.
    result.outputState.context.assign(fitted.end() - VadState::contextLength, fitted.end());
    // Any std::exception, a VadError from the model step included, is logged and thrown again as
    // modelProcessingFailed carrying its message.
    try {
        processUnifiedModel(fitted, state, result.probability, result.outputState.hiddenState,
                            result.outputState.cellState);
    } catch (const std::exception& error) {
        logger_.error(std::string("Model processing failed: ") + error.what());
        throw VadError::modelProcessingFailed(error.what());
    }
    // The verdict uses the manager's own threshold, not any segmentation configuration.
    result.isVoiceActive = result.probability >= config_.defaultThreshold;
    // The time covers fitting, copying and the prediction.
    result.processingTime = secondsSince(start);
    return result;
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::vector<VadResult> results;
    // Rounds up: 10000 samples make 3 chunks, the last one 1808 samples long and padded by
    // processChunk.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    VadState state = VadState::initial();
    // Empty input yields an empty result.
    for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
        const auto chunk = samples.subspan(offset, std::min<std::size_t>(chunkSize, samples.size() - offset));
        results.push_back(processChunk(chunk, state));
        // Each chunk sees the state left by the one before it.
        state = results.back().outputState;
    }
    return results;
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
    const std::vector<float> samples = audioConverter_.resampleAudioFile(audioFile);
    return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const platform::audio::PcmBuffer& buffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return processAudioSamples(samples);
}

}  // namespace vocalith
