/*
 * Shared test doubles for the Supertonic3 tests: scripted models handed out through a loader, a
 * repeating noise source, helpers that lay out a repository on disk or serve it from a TestHub,
 * and fixtures that set the environment. FakeModels's loader records every load and returns a
 * FunctionModel chosen from the bundle name, and each model records its inputs so tests can count
 * calls and read what was sent. All records are taken under one mutex, so calls from several
 * threads append without racing. style() gives a voice whose shapes match the voice files the
 * download tests accept.
 */
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Supertonic3TestSupport.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/ModelFeatures.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3Config.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VoiceStyle.hpp"

namespace vocalith::supertonic3test {

namespace fs = std::filesystem;
namespace ml = platform::ml;

using quillet::test::anyShape;

// Scripted Supertonic3 models behind a store's loader. The vector estimator adds 1 to its latent; the
// vocoder writes, for every latent frame, `samplesPerFrame` samples holding channel 0 of that frame.
struct FakeModels {
    // One loader call: the bundle name as the tests refer to it and the compute units it asked
    // for.
    struct Load {
        std::string file;
        ml::ComputeUnits units;
    };

    // Guards loads and the four input lists.
    std::mutex mutex;
    std::vector<Load> loads;
    // Returned by the duration model as a one-dimensional array of this length; one second by
    // default.
    std::vector<float> durationSeconds{1.0f};
    // Samples the vocoder writes per latent frame.
    int64_t samplesPerFrame = 3072;
    // When set, the duration model declares no output and returns an empty provider.
    bool durationWithoutOutput = false;
    std::optional<std::string> failingFile;  // loading this file throws

    // Inputs seen by each stage, in call order.
    std::vector<ml::FeatureProvider> durationInputs, encoderInputs, estimatorInputs, vocoderInputs;

    // Takes a pointer to one of the input lists, e.g. count(&FakeModels::durationInputs), and
    // reads its size under the lock.
    size_t count(std::vector<ml::FeatureProvider> FakeModels::*calls) {
        std::lock_guard lock(mutex);
        return (this->*calls).size();
    }

    TtsModelFolder::Loader loader() {
        // Captures this, so the loader must not outlive the FakeModels.
        return [this](const fs::path& bundle,
                      const ml::ModelConfiguration& configuration) -> std::shared_ptr<ml::Model> {
            // Bucket bundles keep their folder in the name, e.g.
            // VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc.
            const std::string file = bundle.parent_path().filename() == "VectorEstimatorVariants"
                                         ? "VectorEstimatorVariants/" + bundle.filename().string()
                                         : bundle.filename().string();
            {
                std::lock_guard lock(mutex);
                loads.push_back({file, configuration.computeUnits});
                // The load is recorded before the throw, so a failing file still shows in loads.
                if (failingFile == file) throw std::runtime_error("cannot load " + file);
            }
            // Any bundle containing VectorEstimator, plain or bucketed, gets the estimator; the
            // rest are chosen by stem.
            return make(file.find("VectorEstimator") != std::string::npos ? "VectorEstimator"
                                                                          : bundle.stem().string());
        };
    }

    // Stems other than the three matched below fall through to the vocoder.
    std::shared_ptr<ml::Model> make(const std::string& kind) {
        ml::ModelDescription description;
        // Appends a copy of the inputs under the lock; the model closures capture it by value.
        auto record = [this](std::vector<ml::FeatureProvider>& calls, const ml::FeatureProvider& inputs) {
            std::lock_guard lock(mutex);
            calls.push_back(inputs);
        };
        if (kind == "DurationPredictor") {
            description.inputs = {anyShape("text_ids", 2, ml::DataType::int32), anyShape("text_mask", 3),
                                  anyShape("style_dp", 3)};
            if (!durationWithoutOutput) description.outputs = {anyShape("duration", 1)};
            return ml::FunctionModel::make(
                description, [this, record](const ml::FeatureProvider& in, ml::ModelState*) {
                    record(durationInputs, in);
                    if (durationWithoutOutput) return ml::FeatureProvider();
                    ml::MultiArray out({int64_t(durationSeconds.size())}, ml::DataType::float32);
                    for (size_t i = 0; i < durationSeconds.size(); ++i)
                        out.data<float>()[i] = durationSeconds[i];
                    return ml::FeatureProvider{{"duration", out}};
                });
        }
        if (kind == "TextEncoder") {
            description.inputs = {anyShape("text_ids", 2, ml::DataType::int32), anyShape("text_mask", 3),
                                  anyShape("style_ttl", 3)};
            description.outputs = {anyShape("text_emb", 3)};
            return ml::FunctionModel::make(
                description, [record, this](const ml::FeatureProvider& in, ml::ModelState*) {
                    record(encoderInputs, in);
                    // A fixed 1x256x128 embedding whatever the text length.
                    return ml::FeatureProvider{
                        {"text_emb", ml::MultiArray({1, 256, 128}, ml::DataType::float32)}};
                });
        }
        if (kind == "VectorEstimator") {
            description.inputs = {anyShape("noisy_latent", 3), anyShape("text_emb", 3),
                                  anyShape("style_ttl", 3),    anyShape("latent_mask", 3),
                                  anyShape("text_mask", 3),    anyShape("current_step", 1),
                                  anyShape("total_step", 1)};
            description.outputs = {anyShape("denoised_latent", 3)};
            return ml::FunctionModel::make(description,
                                           [record, this](const ml::FeatureProvider& in, ml::ModelState*) {
                                               record(estimatorInputs, in);
                                               const ml::MultiArray latent = in.multiArray("noisy_latent");
                                               ml::MultiArray next(latent.shape(), ml::DataType::float32);
                                               // Adds 1 to every element, so after k steps each
                                               // value is the starting noise plus k.
                                               for (int64_t i = 0; i < latent.count(); ++i)
                                                   next.data<float>()[i] = float(latent.value(i)) + 1.0f;
                                               return ml::FeatureProvider{{"denoised_latent", next}};
                                           });
        }
        description.inputs = {anyShape("latent", 3)};
        description.outputs = {anyShape("wav", 2)};
        return ml::FunctionModel::make(
            description, [record, this](const ml::FeatureProvider& in, ml::ModelState*) {
                record(vocoderInputs, in);
                const ml::MultiArray latent = in.multiArray("latent");
                // Frames are the last axis of a [1, C, frames] latent.
                const int64_t frames = latent.shape()[2];
                ml::MultiArray wav({1, frames * samplesPerFrame}, ml::DataType::float32);
                for (int64_t i = 0; i < frames * samplesPerFrame; ++i)
                    wav.data<float>()[i] = float(latent.value(i / samplesPerFrame));
                return ml::FeatureProvider{{"wav", wav}};
            });
    }
};

// u1 = 0.5, u2 = 0 in turn: every noise value is sqrt(-2 ln 0.5).
inline const float fixedNoiseValue = std::sqrt(-2.0f * std::log(0.5f));
// Yields 0.5, 0, 0.5, 0, ... from a mutable flag that starts false; the state lives in the
// returned function, so one instance shared by threads would interleave the sequence.
inline std::function<float()> fixedNoise() {
    return [odd = false]() mutable { return (odd = !odd) ? 0.5f : 0.0f; };
}

// The local repository folder with every file a variant needs: placeholder model folders, "tts.json"
// when given, and an identity code-point table.
inline fs::path writeRepository(const fs::path& root, const std::optional<std::string>& veVariant,
                                const std::optional<std::string>& ttsJson = std::nullopt) {
    // Files go under root/supertonic-3, the folder ensureModels returns in the download tests.
    const fs::path repo = root / "supertonic-3";
    for (const std::string& name : ModelNames::Supertonic3::requiredFiles(veVariant)) {
        // Only bundle folders get placeholder model.json and model.pt; tts.json and the code-point
        // table are written separately below.
        if (name.ends_with(".mlmodelc")) {
            quillet::test::writeFile(repo / name / "model.json", "{}");
            quillet::test::writeFile(repo / name / "model.pt", "x");
        }
    }
    // Without ttsJson the default configuration is written.
    quillet::test::writeFile(repo / "tts.json", ttsJson ? *ttsJson : Supertonic3Config::defaults().encode());
    std::string table;
    // Builds a JSON array: an opening bracket before the first id, a comma before each later one.
    for (int64_t id : identityTable()) table += (table.empty() ? "[" : ",") + std::to_string(id);
    quillet::test::writeFile(repo / "unicode_indexer.json", table + "]");
    return repo;
}

// Serves the variant's repository on the hub: tiny real bundles, the default configuration and a short
// code-point table.
inline void serveRepository(quillet::test::TestHub& hub, const std::optional<std::string>& veVariant) {
    const std::string repo = Repo::supertonic3.remotePath();
    for (const std::string& name : ModelNames::Supertonic3::requiredFiles(veVariant)) {
        // Only bundle folders get tiny bundle files; the other required names are added explicitly
        // below.
        if (!name.ends_with(".mlmodelc")) continue;
        for (const auto& [file, bytes] : quillet::test::tinyBundleFiles())
            hub.addFile(repo, name + "/" + file, bytes);
    }
    hub.addFile(repo, "tts.json", Supertonic3Config::defaults().encode());
    std::string table = "[";
    // A 128-entry table holding 0 through 127.
    for (int i = 0; i < 128; ++i) table += (i ? "," : "") + std::to_string(i);
    hub.addFile(repo, "unicode_indexer.json", table + "]");
}

// A temporary models folder, scripted models, and a hub address where nothing answers: a store that finds
// its files wanting fails instead of reaching the network.
class FakeModelFixture : public ::testing::Test {
  protected:
    quillet::test::TempDir temp;
    quillet::test::ScopedEnv registry{"REGISTRY_URL", "http://127.0.0.1:9"};
    FakeModels fakes;
};

// A temporary home and models folder with the hub on 127.0.0.1.
class HubFixture : public ::testing::Test {
  protected:
    quillet::test::TempDir temp;
    quillet::test::TestHub hub;
    // The registry points at this fixture's hub, so downloads are answered locally.
    quillet::test::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    // HF_TOKEN is unset for the test.
    quillet::test::ScopedEnv token{"HF_TOKEN", std::nullopt};
    // HOME is the temp folder, so the default models root ~/.cache/vocalith/Models lands inside
    // it.
    quillet::test::ScopedEnv home{"HOME", temp.path().string()};
    const std::string repo = Repo::supertonic3.remotePath();
};

// style_ttl 1x50x256 filled with 0.1 and style_dp 1x8x16 filled with 0.2.
inline Supertonic3VoiceStyle style() {
    return {"test",
            std::vector<float>(50 * 256, 0.1f),
            {1, 50, 256},
            std::vector<float>(8 * 16, 0.2f),
            {1, 8, 16}};
}

}  // namespace vocalith::supertonic3test
