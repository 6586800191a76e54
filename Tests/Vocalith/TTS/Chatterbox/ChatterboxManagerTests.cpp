/*
 * Tests ChatterboxManager over the fake models. options() lays out a model folder whose tables and
 * voice hold the fake set's values as float32 safetensors. It also installs a loader that counts
 * loads and hands back the scripted prefill, decode, flow and vocoder by bundle name. The table
 * and voice files wait in pending until writePending(), so a test can build a manager, and even
 * call it, before those assets exist. A separate test checks the one-line timing summary.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChatterboxFakeModels.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxManager.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using namespace chatterboxtest;

class ChatterboxManagerTest : public FakeChatterboxTest {
  protected:
    // A complete model folder whose small files hold the fake set's tables, voice and tokenizer; the
    // loader hands out the scripted models by file name.
    ChatterboxManager::Options options(const Script& script) {
        // The fake set is built once and captured by the loader, so each load returns these same
        // model objects.
        const ChatterboxModels fake = models(script);
        const fs::path repo = root / "chatterbox-multilingual";
        for (const std::string& name : ModelNames::Chatterbox::requiredModels()) {
            quillet::test::writeFile(repo / name / "model.json", "{}");
            quillet::test::writeFile(repo / name / "model.pt", "x");
        }
        const auto tableWriter = [](SafetensorsWriter& writer, const std::string& name,
                                    const ChatterboxTables::Table& t) {
            writer.addF32(name, {t.rows, t.cols}, t.values);
        };
        SafetensorsWriter tables;
        tableWriter(tables, "text_emb", fake.tables->textEmb);
        tableWriter(tables, "speech_emb", fake.tables->speechEmb);
        tableWriter(tables, "text_pos_emb", fake.tables->textPos);
        tableWriter(tables, "speech_pos_emb", fake.tables->speechPos);
        // Queued rather than written, so that a manager can be created while the tables are still
        // absent.
        pending.push_back({repo / "tables/tables.safetensors", tables.build()});
        SafetensorsWriter voice;
        tableWriter(voice, "t3_cond_emb", fake.voice->condEmb);
        tableWriter(voice, "prompt_feat", fake.voice->promptFeat);
        voice.add("prompt_token", "I32", {4}, SafetensorsWriter::bytesOf(fake.voice->promptTokens));
        voice.addF32("embedding", {192}, fake.voice->embedding);
        pending.push_back({repo / "tables/voice-default.safetensors", voice.build()});
        quillet::test::writeFile(repo / "tokenizer/grapheme_mtl_merged_expanded_v1.json", tokenizerJson());

        ChatterboxManager::Options o;
        o.directory = root.path();
        o.sizes = sizes();
        // The numbers are those of the fake tables: H, 256, kVocab, 16 and kContext are their
        // width and row counts. kFrames, 80 and 192 match the prompt feature limit, the prompt
        // feature width and the embedding length.
        o.settings.dimensions = {H, 256, kVocab, 16, kContext, kFrames, 80, 192};
        o.settings.loader = [this, fake](const fs::path& bundle, const platform::ml::ModelConfiguration&) {
            ++loads;
            const std::string name = bundle.filename().string();
            if (name == ModelNames::Chatterbox::prefillFile) return fake.prefill;
            if (name == ModelNames::Chatterbox::decodeFile) return fake.decode;
            if (name == ModelNames::Chatterbox::flowFile) return fake.flow;
            // Any bundle name not matched above gets the vocoder.
            return fake.vocoder;
        };
        return o;
    }
    void writePending() {
        for (const auto& [path, bytes] : pending) {
            fs::create_directories(path.parent_path());
            SafetensorsWriter::write(path, bytes);
        }
    }

    quillet::test::TempDir root{"chatterbox-manager"};
    std::vector<std::pair<fs::path, std::vector<uint8_t>>> pending;
    int loads = 0;
};

TEST_F(ChatterboxManagerTest, LoadsOnFirstUseAndKeepsTheModels) {
    ChatterboxManager manager(options({{10, 20, 6562}}));
    writePending();
    // loads counts the four models fetched through the loader by the time this first synthesize
    // returns.
    const ChatterboxManager::Audio audio = manager.synthesize("a", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 3);
    EXPECT_EQ(audio.sampleRate, 24000);
    EXPECT_EQ(audio.samples.size(), 2u * 960u);
    EXPECT_EQ(loads, 4);

    // Calling initialize() after a successful load loads nothing again, and the same inputs give
    // the same samples.
    manager.initialize();
    const ChatterboxManager::Audio again = manager.synthesize("a", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 3);
    EXPECT_EQ(again.samples, audio.samples);
    EXPECT_EQ(loads, 4);

    try {
        // A language outside the set throws unsupportedLanguage instead of producing audio.
        manager.synthesize("a", "ja");
        ADD_FAILURE() << "spoke Japanese";
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::unsupportedLanguage);
    }
}

TEST_F(ChatterboxManagerTest, AFailedLoadIsTriedAgainLater) {
    // This script has one scripted token fewer than the test above, and the expected sample count
    // halves from 2*960 to 960.
    ChatterboxManager manager(options({{10, 6562}}));
    // The tables are not there yet and the hub may not be reached.
    ModelHub::setOfflineMode(true);
    EXPECT_ANY_THROW(manager.synthesize("a"));
    ModelHub::setOfflineMode(false);
    // After the failure, going back online and writing the files lets the next call load, so the
    // earlier failure was not kept.
    writePending();
    EXPECT_EQ(manager.synthesize("a", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 3).samples.size(), 960u);
}

TEST(ChatterboxManagerTimingTest, OneLinePerRequest) {
    ChatterboxSynthesizer::Result result;
    result.samples.resize(48000);
    result.speechTokenCount = 50;
    result.generatedTokenCount = 60;
    result.prefillSeconds = 0.0129;
    result.decodeSeconds = 1.5;
    result.flowSeconds = 0.3405;
    result.vocoderSeconds = 1.2345;
    // 48000 samples at 24000 Hz make 2.00s. Decode divides by generatedTokenCount (1.5s / 60 =
    // 25.0ms), not by the 50 speech tokens. 12.9ms prints as 12ms and 1234.5ms as 1234ms.
    EXPECT_EQ(ChatterboxManager::timingLine(result),
              "Synthesized 2.00s (50 tokens): prefill 12ms, decode 25.0ms/token, flow 340ms, vocoder 1234ms");
    // With no generated tokens, the 4ms decode time shows as 4.0ms/token, as if for a single
    // token.
    result.generatedTokenCount = 0;
    result.decodeSeconds = 0.004;
    EXPECT_NE(ChatterboxManager::timingLine(result).find("decode 4.0ms/token"), std::string::npos);
}

}  // namespace
}  // namespace vocalith
