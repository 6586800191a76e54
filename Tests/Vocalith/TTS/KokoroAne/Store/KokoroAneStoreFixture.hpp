/*
 * Fixture support for the KokoroAne store tests. prepareLegacy writes a variant's legacy
 * repository to disk. environment() builds a store Environment whose model loading, v3 pipeline
 * building, French fallback and clock are scripted. makeStore combines that environment with the
 * fixture's models folder. The scripted lambdas capture this, so they update the load counters,
 * record the tail's compute units and read the test's now field. TearDown resets capability
 * overrides before the hub fixture's own teardown.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "Platform/ML/Capabilities.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneHubFixture.hpp"
#include "Vocalith/TTS/KokoroAne/Japanese/JapaneseTestDictionary.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneBroadVocabulary.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneFakeLegacyChain.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneFakeV3Chain.hpp"
#include "Vocalith/TTS/KokoroAne/Store/KokoroAneModelStore.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith::kokoroanetest {

// "pinyin_single.bin": code point, reading count, then each reading with its length.
inline std::string pinyinSingles(const std::vector<std::pair<char32_t, std::string>>& entries) {
    // Each code point is written as four bytes, least significant first, followed by a count of 1,
    // one length byte and the reading. For U'好' (0x597D), that is 7D 59 00 00 01 04 and then the
    // four UTF-8 bytes of "hǎo". Because the length is a single byte, readings must stay under 256
    // bytes.
    std::string bytes;
    for (const auto& [codePoint, reading] : entries) {
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((codePoint >> shift) & 0xFF);
        bytes += '\x01';
        bytes += static_cast<char>(reading.size());
        bytes += reading;
    }
    return bytes;
}

// A models folder with a variant's legacy repository (sound bundles, a broad vocabulary, its default
// voice), scripted stage models, and a clock the test moves.
class KokoroStoreFixture : public KokoroHubFixture {
protected:
    void TearDown() override {
        // Capability overrides are global, so they are reset here to keep one test's override from
        // reaching the next.
        platform::ml::overrideCapabilities({});
        KokoroHubFixture::TearDown();
    }

    fs::path prepareLegacy(KokoroAneVariant variant) {
        const Repo repo = variant.repo();
        const fs::path folder = models / repo.folderName();
        // After the repository, it writes the vocabulary and voice bytes for every required ".bin"
        // name. The default voice goes under voices/ when the variant uses that subfolder, and in
        // the root otherwise.
        writeLegacyRepository(folder, repo, true);
        quillet::test::writeFile(folder / "vocab.json", broadVocabulary());
        for (const std::string& name : ModelNames::getRequiredModelNames(repo, std::nullopt))
            if (name.ends_with(".bin")) quillet::test::writeFile(folder / name, voiceBytes(0.1f));
        const std::string voice = variant.defaultVoice();
        quillet::test::writeFile(folder / (variant.useVoicesSubdir() ? "voices/" + voice + ".bin" : voice + ".bin"),
                                 voiceBytes(0.1f));
        return folder;
    }

    KokoroAneModelStore::Environment environment() {
        KokoroAneModelStore::Environment environment = KokoroAneModelStore::Environment::live();
        // Counts every call, matches the bundle file name to a stage, and records the tail stage's
        // compute units. It returns that stage's scripted model and throws for a bundle no stage
        // names.
        environment.loadModel = [this](const fs::path& bundle, const platform::ml::ModelConfiguration& configuration) {
            ++modelLoads;
            for (const KokoroAneStage& stage : KokoroAneStage::allCases())
                if (stage.bundleName() == bundle.filename().string()) {
                    if (stage == KokoroAneStage(KokoroAneStage::Kind::tail)) tailUnits = configuration.computeUnits;
                    return legacy.models.at(stage);
                }
            throw std::runtime_error("no scripted model for " + bundle.filename().string());
        };
        // Ignores the three paths, counts each build, and returns a pipeline over the fake v3
        // chain's models.
        environment.makeV3Pipeline = [this](const fs::path&, const fs::path&, const fs::path&) {
            ++pipelinesBuilt;
            return std::make_shared<KokoroAneV3Pipeline>(v3.models(), std::vector<int>{64, 32}, std::vector<int>{200, 120},
                                                         KokoroAneV3NativeSource(kokoro_test::dftParameters()));
        };
        // Answers every French fallback request with the same fixed string.
        environment.multilingualFrenchFallback = [](const std::string&) -> std::optional<std::string> { return "fallbak"; };
        // The store reads time from the now field, so a test moves the clock by adding to it.
        environment.now = [this] { return now; };
        return environment;
    }

    std::shared_ptr<KokoroAneModelStore> makeStore(KokoroAneVariant variant,
                                                   KokoroAneVersion version = KokoroAneVersion::legacy,
                                                   KokoroAneComputeUnits units = KokoroAneComputeUnits::defaults()) {
        return std::make_shared<KokoroAneModelStore>(models, units, variant, version, environment());
    }

    kokoro_test::legacy_chain::FakeLegacyChain legacy;
    kokoro_test::v3_chain::FakeV3Chain v3;
    // The counters are atomic because loads may run on several threads at once.
    std::atomic<int> modelLoads{0};
    std::atomic<int> pipelinesBuilt{0};
    // Stays empty until the tail stage has been loaded at least once.
    std::optional<platform::ml::ComputeUnits> tailUnits;
    KokoroAneModelStore::Clock::time_point now = KokoroAneModelStore::Clock::now();
};

}  // namespace vocalith::kokoroanetest
