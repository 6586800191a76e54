/*
 * Runs NeuTtsManager end to end over the fake models. It covers a load that fails offline without
 * a tokenizer and then succeeds on a later call, and codec truncation reported as dropped codes.
 * It also checks how the one-line timing summary formats its numbers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "NeuTtsFakeModels.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsManager.hpp"

namespace vocalith {
namespace {

using namespace neuttstest;

class NeuTtsManagerTest : public FakeNeuTtsTest {};

TEST_F(NeuTtsManagerTest, LoadsOnFirstUseRetriesAFailedLoadAndReportsDroppedCodes) {
    Script script;
    // Steps 0 to 59 favour speech code 1 and step 60 favours the end token, so sixty codes are
    // generated.
    script.logits = [](int64_t step) { return favouring(step < 60 ? kSpeechBase + 1 : kGenerationEnd); };
    const NeuTtsModels fake = models(script);
    quillet::test::TempDir root{"neutts-manager"};
    const std::filesystem::path repo = root / "neutts-2e";
    for (const std::string& name : ModelNames::NeuTts::requiredModels()) {
        quillet::test::writeFile(repo / name / "model.json", "{}");
        quillet::test::writeFile(repo / name / "model.pt", "x");
    }
    std::filesystem::create_directories(repo / "samples");
    for (std::string_view speaker : NeuTtsConstants::speakers)
        std::filesystem::copy_file(dir / "samples/alder.json",
                                   repo / "samples" / (std::string(speaker) + ".json"));

    NeuTtsManager::Options options;
    options.directory = root.path();
    options.sizes = smallCache();
    options.sizes.maxCodecCodes = 10;
    int loads = 0;
    // Hands out the fakes by bundle folder name and counts every load.
    options.settings.loader = [&](const std::filesystem::path& bundle,
                                  const platform::ml::ModelConfiguration&) {
        ++loads;
        const std::string name = bundle.filename().string();
        if (name == ModelNames::NeuTts::prefillFile) return fake.prefill;
        if (name == ModelNames::NeuTts::decodeFile) return fake.decode;
        return fake.codec;
    };
    NeuTtsManager manager(options);

    // Without the tokenizer, and with the hub out of reach, the load fails and is tried again later.
    ModelHub::setOfflineMode(true);
    // Nothing is loaded yet, so this first request starts the load, which fails here.
    EXPECT_ANY_THROW(manager.synthesize("b"));
    ModelHub::setOfflineMode(false);
    writeTokenizer(repo);
    loads = 0;

    const NeuTtsManager::Audio audio = manager.synthesize("b", "cove", "neutral", 1.0f, 50, 4);
    EXPECT_EQ(audio.sampleRate, 24000);
    // Sixty codes, of which the codec took ten: the caller is told the audio stops short.
    EXPECT_EQ(audio.samples.size(), 40u);
    EXPECT_EQ(audio.droppedCodeCount, 50);
    manager.initialize();
    fed.clear();  // the script counts steps by what was fed
    EXPECT_EQ(manager.synthesize("b", "cove", "neutral", 1.0f, 50, 4).samples, audio.samples);
    // Three loads since the reset: each model loaded once and kept through initialize and the
    // second request.
    EXPECT_EQ(loads, 3);
}

TEST(NeuTtsManagerTimingTest, OneLinePerRequest) {
    NeuTtsSynthesizer::Result result;
    result.samples.resize(48000);
    result.codeCount = 100;
    // Milliseconds are cut, not rounded: 85.9 shows as 85 and 120.9 as 120, while 48000 samples
    // make 2.00s at 24000 Hz and 0.8s over 80 tokens gives 10.0ms/token.
    result.prefillSeconds = 0.0859;
    result.decodeSeconds = 0.8;
    result.generatedTokenCount = 80;
    result.codecSeconds = 0.1209;
    EXPECT_EQ(NeuTtsManager::timingLine(result),
              "Synthesized 2.00s (100 codes): prefill 85ms, decode 10.0ms/token, codec 120ms");
    result.generatedTokenCount = 0;
    // With no generated tokens the whole decode time is shown per token, as if divided by one.
    EXPECT_EQ(NeuTtsManager::timingLine(result),
              "Synthesized 2.00s (100 codes): prefill 85ms, decode 800.0ms/token, codec 120ms");
}

}  // namespace
}  // namespace vocalith
