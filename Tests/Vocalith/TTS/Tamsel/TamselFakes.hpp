#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/ModelFeatures.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"
#include "Vocalith/TTS/Tamsel/Assets/TamselVariant.hpp"
#include "Vocalith/TTS/Tamsel/TamselError.hpp"

namespace vocalith::tamseltest {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using quillet::test::anyShape;

// The kind and text of the TamselError the body throws; notInitialized with "no error" when it throws none.
inline std::pair<TamselError::Kind, std::string> failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const TamselError& error) {
        return {error.kind(), error.description()};
    }
    return {TamselError::Kind::notInitialized, "no error"};
}

// Feature value of channel c, token k in the scripted text model's "d" output; "asr_tok" holds its negative.
inline float feature(int64_t c, int64_t k) {
    return float(c * 1000 + k);
}

// Scripted Tamsel models. The text model predicts `duration(ids)` frames per token (2 each by default) and
// the features above; the acoustic model returns its noise input as the audio, so that a chunk's samples
// name the seed it was drawn with.
struct FakeModels {
    struct Load {
        std::string file;
        ml::ComputeUnits units;
    };
    struct AcousticCall {
        int64_t frames = 0;
        std::vector<float> en, asr;
    };

    std::mutex mutex;
    std::vector<Load> loads;
    std::vector<std::vector<int32_t>> textCalls;
    std::vector<AcousticCall> acousticCalls;
    std::function<std::vector<float>(const std::vector<int32_t>&)> duration =
        [](const std::vector<int32_t>& ids) { return std::vector<float>(ids.size(), 2.0f); };
    // Replaces the text model's outputs, to play a broken model.
    std::function<ml::FeatureProvider(int64_t n)> textOverride;
    std::function<ml::FeatureProvider(int64_t samples)> acousticOverride;
    std::optional<std::string> failingFile;  // loading this file throws

    std::shared_ptr<ml::Model> text() {
        ml::ModelDescription description;
        description.inputs = {anyShape("input_ids", 2, ml::DataType::int32)};
        return ml::FunctionModel::make(description, [this](const ml::FeatureProvider& in, ml::ModelState*) {
            const ml::MultiArray input = in.multiArray("input_ids");
            const std::vector<int32_t> ids(input.data<int32_t>(), input.data<int32_t>() + input.count());
            {
                std::lock_guard lock(mutex);
                textCalls.push_back(ids);
            }
            const auto n = int64_t(ids.size());
            if (textOverride) return textOverride(n);
            const std::vector<float> durations = duration(ids);
            ml::MultiArray d({1, 224, n}, ml::DataType::float32), asr({1, 512, n}, ml::DataType::float32);
            for (int64_t c = 0; c < 512; ++c)
                for (int64_t k = 0; k < n; ++k) {
                    if (c < 224) d.data<float>()[c * n + k] = feature(c, k);
                    asr.data<float>()[c * n + k] = -feature(c, k);
                }
            ml::MultiArray duration({1, n}, ml::DataType::float32);
            std::copy(durations.begin(), durations.end(), duration.data<float>());
            return ml::FeatureProvider{{"duration", duration}, {"d", d}, {"asr_tok", asr}};
        });
    }

    std::shared_ptr<ml::Model> acoustic() {
        ml::ModelDescription description;
        description.inputs = {anyShape("en", 3), anyShape("asr", 3), anyShape("noise", 3)};
        return ml::FunctionModel::make(description, [this](const ml::FeatureProvider& in, ml::ModelState*) {
            const ml::MultiArray noise = in.multiArray("noise");
            {
                std::lock_guard lock(mutex);
                acousticCalls.push_back({in.multiArray("en").shape()[2], in.multiArray("en").toFloats(),
                                         in.multiArray("asr").toFloats()});
            }
            if (acousticOverride) return acousticOverride(noise.count());
            ml::MultiArray audio({1, noise.count()}, ml::DataType::float32);
            std::copy_n(noise.data<float>(), noise.count(), audio.data<float>());
            return ml::FeatureProvider{{"audio", audio}};
        });
    }

    TtsModelFolder::Loader loader() {
        return [this](const fs::path& bundle,
                      const ml::ModelConfiguration& configuration) -> std::shared_ptr<ml::Model> {
            const std::string file = bundle.filename().string();
            {
                std::lock_guard lock(mutex);
                loads.push_back({file, configuration.computeUnits});
                if (failingFile == file) throw std::runtime_error("cannot load " + file);
            }
            return file == ModelNames::Tamsel::textFile ? text() : acoustic();
        };
    }
};

// Phoneme vocabulary of the fake repositories: "a" to "z" are 1 to 26, then a few symbols ("ɾ" and "ʔ"
// among them, so that a phoneme string that keeps them encodes differently from one that replaced them).
inline std::string vocabJson() {
    std::string json = "{";
    for (char c = 'a'; c <= 'z'; ++c)
        json += "\"" + std::string(1, c) + "\": " + std::to_string(c - 'a' + 1) + ", ";
    return json +
           "\" \": 30, \".\": 31, \",\": 32, \"?\": 33, \"T\": 34, \"t\": 35, \"\u00F0\": 36, \"\u025B\": "
           "37, \"\u027E\": 40, \"\u0294\": 41}";
}

// The variant's repository folder under the root, with placeholder model folders and the vocabulary.
inline fs::path writeRepository(const fs::path& root, TamselVariant variant = TamselVariant::int8(),
                                const std::optional<std::string>& vocab = vocabJson()) {
    const fs::path repo = root / variant.repo().folderName();
    quillet::test::writeFile(repo / ModelNames::Tamsel::textFile / "model.json", "{}");
    quillet::test::writeFile(repo / ModelNames::Tamsel::textFile / "model.pt", "x");
    quillet::test::writeFile(repo / ModelNames::Tamsel::acousticFile / "model.json", "{}");
    quillet::test::writeFile(repo / ModelNames::Tamsel::acousticFile / "model.pt", "x");
    if (vocab) quillet::test::writeFile(repo / ModelNames::Tamsel::vocabFile, *vocab);
    return repo;
}

}  // namespace vocalith::tamseltest
