/*
 * Provides a gtest fixture that isolates each test in a temporary home with an empty registry, and
 * builds PocketTTS packs and fake models for the store under test. writePack lays out bundle
 * directories and constant files under repoDir(). loader(layers) returns the function the store
 * calls to open each bundle: it chooses a fake by file name and logs each request under the mutex,
 * and loadedNames() reads that log back. The knobs eosPosition, mimiDelay and cacheWitness are
 * read when a bundle is loaded, so a test sets them before loading and loads again after changing
 * them.
 */
#pragma once

// A cache root holding a PocketTts pack on disk and a model loader that hands out the fakes by bundle
// name, recording what it was asked for; with an empty hub, so that any fetch fails fast.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "PocketTtsFakeModels.hpp"
#include "PocketTtsFakeStateModel.hpp"
#include "PocketTtsPackFixture.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"

namespace quillet::test {

namespace fs = std::filesystem;
namespace ml = platform::ml;

class PocketTtsStoreFixture : public ::testing::Test {
  protected:
    using PocketTtsLanguage = vocalith::PocketTtsLanguage;
    using TtsModelFolder = vocalith::TtsModelFolder;
    TempDir temp{"pockettts-store"};
    TestHub hub;  // an empty hub: every fetch the store causes fails fast
    // Points the registry at the empty hub and HOME at the temp directory, so the store's lookups
    // resolve inside the test's own directories.
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    ScopedEnv home{"HOME", temp.path().string()};
    // Guards loads, because the loader can be called from several threads at once.
    std::mutex mutex;
    // The default 1 << 30 lies far past any cache position, so the fakes never end speech; a value
    // of 0 ends it at the first step.
    int eosPosition = 1 << 30;  // the flow-LM's end of speech, as a cache position
    std::vector<std::pair<std::string, ml::ModelConfiguration>> loads;

    // Added to every Mimi decoder call, so that a test can stop a stream while it is being generated.
    std::chrono::milliseconds mimiDelay{0};
    // Held by a shared pointer because each wrapped decoder copies the pointer and counts into the
    // same counter the test reads.
    std::shared_ptr<std::atomic<int>> mimiCalls = std::make_shared<std::atomic<int>>(0);
    // When set, the transformers return the first layer's cache in a new array at every call, as compiled
    // models do, and this log keeps every such array they were given.
    std::shared_ptr<pocket_fake::Calls> cacheWitness;

    static void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
        fs::create_directories(path.parent_path());
        SafetensorsWriter::write(path, bytes);
    }

    fs::path repoDir() const { return temp / "Models" / "pocket-tts"; }

    // Creates each named bundle directory under the language's subdirectory, and gives .mlmodelc
    // bundles a model.json and a model.pt so they hold files on disk. bos_before_voice.bin is
    // always written, but the other constants only when constants is true, so a test can build a
    // pack that lacks them. Returns the pack root.
    fs::path writePack(const PocketTtsLanguage& language, const std::unordered_set<std::string>& models,
                       bool constants = true) {
        const fs::path root = repoDir() / language.repoSubdirectory();
        for (const auto& name : models) {
            fs::create_directories(root / name);
            if (name.ends_with(".mlmodelc")) {
                std::ofstream(root / name / "model.json") << "{}";
                std::ofstream(root / name / "model.pt") << "x";
            }
        }
        const fs::path bin = root / "constants_bin";
        writeFile(bin / "bos_before_voice.bin", PocketTtsPackFixture::floats(1024));
        if (constants) {
            writeFile(bin / "bos_emb.bin", PocketTtsPackFixture::floats(32));
            writeFile(bin / "text_embed_table.bin", PocketTtsPackFixture::floats(2048));
            writeFile(bin / "tokenizer.model", PocketTtsPackFixture::tokenizerModel());
        }
        return root;
    }

    TtsModelFolder::Loader loader(int layers) {
        return [this, layers](const fs::path& bundle,
                              const ml::ModelConfiguration& config) -> std::shared_ptr<ml::Model> {
            // Fakes are chosen by the bundle's file name alone, whatever language subdirectory the
            // bundle sits in.
            const std::string name = bundle.filename().string();
            {
                std::lock_guard lock(mutex);
                loads.emplace_back(name, config);
            }
            // With a witness set, each fake transformer returns its first layer's cache in a new
            // array at every call and logs it in the shared witness.
            const auto transformer = [this](pocket_fake::FakeTransformer fake) {
                if (cacheWitness) {
                    fake.freshLayers = 1;
                    fake.calls = cacheWitness;
                }
                return fake.make();
            };
            if (name.starts_with("cond_prefill"))
                return transformer({layers, false, pocket_fake::Role::condPrefill});
            if (name == "pocket_state.mlmodelc") {
                pocket_fake::FakeStateModel state{layers};
                state.eosAt = static_cast<float>(eosPosition);
                // functionName is optional, so the flag passed to the fake is true only when it is
                // set and equals "generate".
                return state.model(config.functionName == std::string("generate"));
            }
            if (name.starts_with("flowlm_step"))
                return transformer(
                    {layers, false, pocket_fake::Role::flowLM, ml::DataType::float32, eosPosition});
            if (name == "flow_decoder_fused.mlmodelc") return pocket_fake::FakeFlowDecoder{}.make();
            if (name == "mimi_decoder.mlmodelc") {
                auto mimi = pocket_fake::FakeMimi{}.make();
                // Without a delay the plain fake is returned. Otherwise the delay and counter are
                // captured at load time, and each call counts, sleeps and then forwards to the
                // fake.
                if (mimiDelay.count() == 0) return mimi;
                return ml::FunctionModel::make(mimi->description(),
                                               [mimi, delay = mimiDelay, calls = mimiCalls](
                                                   const ml::FeatureProvider& in, ml::ModelState*) {
                                                   ++*calls;
                                                   std::this_thread::sleep_for(delay);
                                                   return mimi->prediction(in);
                                               });
            }
            if (name.starts_with("mimi_encoder")) {
                ml::ModelDescription d;
                // The fake encoder takes 240000 audio samples and returns 125 conditioning rows of
                // 1024 values, each (i % 7) * 0.1, so the values cycle from 0.0 to 0.6.
                d.inputs = {pocket_fake::feature("audio", {1, 1, 240000})};
                d.outputs = {pocket_fake::feature("conditioning", {1, 125, 1024})};
                return ml::FunctionModel::make(d, [](const ml::FeatureProvider&, ml::ModelState*) {
                    ml::MultiArray out({1, 125, 1024}, ml::DataType::float32);
                    for (int64_t i = 0; i < out.count(); ++i)
                        out.setValue(i, static_cast<double>(i % 7) * 0.1);
                    return ml::FeatureProvider{{"conditioning", out}};
                });
            }
            // Any other bundle name fails the load, so an unexpected request surfaces as an error.
            throw std::runtime_error("no such bundle " + name);
        };
    }
    // Returns every load in order as name@compute units, adding :function when a function name was
    // set.
    std::vector<std::string> loadedNames() {
        std::lock_guard lock(mutex);
        std::vector<std::string> names;
        for (const auto& [name, config] : loads)
            names.push_back(name + "@" + std::string(ml::computeUnitsName(config.computeUnits)) +
                            (config.functionName ? ":" + *config.functionName : ""));
        return names;
    }
};

}  // namespace quillet::test
