// Diarization passes over the tests' tiny offline models (voices told apart by pitch), with a scripted
// speaker-turn model for the refinement.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Platform/ML/FunctionModel.hpp"
#include "QuilletEngine/Diarization.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Models.hpp"
#include "QuilletEngine/SampleFile.hpp"
#include "Support/Diarizer/TinyDiarizerModels.hpp"
#include "Support/TempDir.hpp"

namespace quillet {
namespace {

namespace ml = platform::ml;

// Wraps the samples in a new SampleFile, shared so the same track can be passed to several runs.
std::shared_ptr<SampleFile> track(const std::vector<float>& samples) {
    auto file = std::make_shared<SampleFile>();
    file->append(samples);
    return file;
}

// A low voice for 0-4 s and 8-11 s, a high one for 5-7 s.
std::vector<float> conversation() {
    // Twelve seconds at 16 kHz, silent unless a voice writes over it; each voice is a sine of
    // amplitude 0.3 from sample from*16000 up to but not including to*16000, so voice(5, 7, 1200)
    // fills samples 80000 to 111999.
    std::vector<float> audio(12 * 16000, 0.0f);
    const auto voice = [&](double from, double to, double frequency) {
        for (auto i = static_cast<std::size_t>(from * 16000); i < static_cast<std::size_t>(to * 16000); ++i) {
            audio[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 16000));
        }
    };
    voice(0, 4, 200);
    voice(5, 7, 1200);
    voice(8, 11, 200);
    return audio;
}

// The speaker-turn model's contract at the engine's geometry; `speakers` gives each 10 ms row of the
// chunk its active speakers from the row's log-mel features.
using Rows = std::function<std::vector<int>(const float* mel)>;
vocalith::Nemotron3Models turnModel(Rows speakers, std::string failure = "") {
    const auto config = ModelStore::speakerTurnsConfig();
    const auto f32 = ml::DataType::float32, i32 = ml::DataType::int32;
    const std::int64_t mel = config.chunkMelFrames(), packed = config.packedFrames(), enc = config.chunkEncFrames();
    ml::ModelDescription description;
    description.inputs = {{"chunk", f32, {1, mel, 128}, {}, {}},
                          {"chunk_lengths", i32, {1}, {}, {}},
                          {"spkcache", f32, {1, config.spkcacheLen, 512}, {}, {}},
                          {"spkcache_lengths", i32, {1}, {}, {}},
                          {"fifo", f32, {1, config.fifoLen, 512}, {}, {}},
                          {"fifo_lengths", i32, {1}, {}, {}}};
    description.outputs = {{"speaker_preds", f32, {1, packed, 8}, {}, {}},
                           {"speaker_preds_10ms", f32, {1, packed * 8, 8}, {}, {}},
                           {"chunk_pre_encode_embs", f32, {1, enc, 512}, {}, {}}};
    auto model = ml::FunctionModel::make(description, [=](const ml::FeatureProvider& in, ml::ModelState*) {
        if (!failure.empty()) throw std::runtime_error(failure);
        const auto chunk = in.multiArray("chunk").toFloats();
        // The cached and queued lengths together give the packed frame where this chunk's
        // predictions start; with offset 3, mel row 10 lands on fine row 34 and coarse row 4.
        const auto offset = static_cast<std::int64_t>(in.multiArray("spkcache_lengths").value(0) +
                                                      in.multiArray("fifo_lengths").value(0));
        ml::MultiArray coarse({1, packed, 8}, f32), fine({1, packed * 8, 8}, f32), embs({1, enc, 512}, f32);
        // Rows past packed * 8 would fall outside both output arrays, so the loop stops there even
        // if the chunk has more mel rows.
        for (std::int64_t row = 0; row < mel && (offset * 8 + row) < packed * 8; ++row) {
            for (const int speaker : speakers(chunk.data() + row * 128)) {
                fine.setValue((offset * 8 + row) * 8 + speaker, 0.9);
                coarse.setValue((offset + row / 8) * 8 + speaker, 0.9);
            }
        }
        return ml::FeatureProvider{{"speaker_preds", coarse}, {"speaker_preds_10ms", fine}, {"chunk_pre_encode_embs", embs}};
    });
    return vocalith::Nemotron3Models(config, model, std::vector<float>(512, -1.0f), std::nullopt, 0);
}

// Speaker 3 for a low tone, 5 for a high one, nobody in silence.
std::vector<int> byPitch(const float* mel) {
    // A row counts as speech only when its loudest of the 128 mel bins stands at least 3 above the
    // mean of all bins; below bin 30 it is speaker 3, otherwise 5.
    int loudest = 0;
    float sum = 0;
    for (int bin = 0; bin < 128; ++bin) {
        sum += mel[bin];
        if (mel[bin] > mel[loudest]) loudest = bin;
    }
    if (mel[loudest] - sum / 128 < 3) return {};
    return {loudest < 30 ? 3 : 5};
}

// Renders a pass as comparable text: turns with two decimals, speech time in rounded tenths of a
// second (7.0 s gives "S1=70"), then each embedding, marked "(not unit)" when its squared norm is
// off 1 by 1e-5 or more.
std::string describe(const Diarization::Pass& pass) {
    std::string out;
    for (const auto& t : pass.turns) {
        char line[64];
        std::snprintf(line, sizeof line, "%s %.2f-%.2f; ", t.speaker.c_str(), t.start, t.end);
        out += line;
    }
    for (const auto& [speaker, seconds] : pass.speechSeconds) out += speaker + "=" + std::to_string(std::lround(seconds * 10)) + " ";
    for (const auto& [speaker, embedding] : pass.embeddings) {
        double norm = 0;
        for (const float v : embedding) norm += static_cast<double>(v) * v;
        out += "voice:" + speaker + (std::fabs(norm - 1) < 1e-5 ? " " : "(not unit) ");
    }
    return out;
}

// Each test gets fresh tiny models, a Diarization built from them, and the twelve-second
// conversation as a track.
class DiarizationPass : public testing::Test {
protected:
    vocalith::test::TinyDiarizerModels tiny;
    Diarization diarization{tiny.make(), std::nullopt};
    std::shared_ptr<SampleFile> talk = track(conversation());
};

TEST_F(DiarizationPass, LabelsByFirstTurnWithUnitVoicesAndHandlesEmptyAndFailingInput) {
    const auto pass = diarization.run(talk, std::nullopt);
    // S1 speaks 0-4 s and 8-11 s, 7.0 s in all, and S2 speaks 5-7 s, 2.0 s; labels follow the
    // order of first speech.
    const std::string offline = "S1 0.00-4.00; S2 5.00-7.00; S1 8.00-11.00; S1=70 S2=20 voice:S1 voice:S2 ";
    EXPECT_EQ(describe(pass), offline);
    EXPECT_GT(pass.processingSeconds, 0);

    // An empty track gives no turns and no processing time; three seconds of zeros (48000 samples)
    // also gives no turns.
    const auto empty = diarization.run(track({}), std::nullopt);
    EXPECT_EQ(describe(empty), "");
    EXPECT_EQ(empty.processingSeconds, 0);
    EXPECT_EQ(describe(diarization.run(track(std::vector<float>(48000, 0.0f)), std::nullopt)), "");

    // The failure is set before make(), so only the new Diarization built from it fails; the
    // fixture's own instance is left as it was.
    tiny.segmentationFailure = "segmentation exploded";
    const Diarization failing{tiny.make(), std::nullopt};
    try {
        failing.run(talk, std::nullopt);
        FAIL() << "no failure";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code, "processing_failed");
        EXPECT_EQ(error.exitCode, 5);
        // A model failure surfaces as an EngineError with code processing_failed, exit code 5, and
        // the model's message after the "Diarization failed: " prefix.
        EXPECT_TRUE(error.message.starts_with("Diarization failed: ")) << error.message;
        EXPECT_NE(error.message.find("segmentation exploded"), std::string::npos) << error.message;
    }
}

TEST_F(DiarizationPass, SpeakerTurnsRefineTheTurnsOnlyWithoutACapAndNeverFailThePass) {
    const std::string offline = "S1 0.00-4.00; S2 5.00-7.00; S1 8.00-11.00; S1=70 S2=20 voice:S1 voice:S2 ";
    diarization.turnModel = turnModel(byPitch);
    // The refined turns are labelled afresh and take the voices of the speakers they overlap.
    // Its speakers 3 and 5 become S1 and S2 again, at the 10 ms grid of the speaker-turn model.
    EXPECT_EQ(describe(diarization.call(talk, std::nullopt)),
              "S1 0.00-4.01; S2 4.99-7.02; S1 7.99-11.01; S1=70 S2=20 voice:S1 voice:S2 ");
    // Passing 2 as the second argument leaves the offline turns unrefined, as the test's name says
    // refinement happens only without a cap.
    EXPECT_EQ(describe(diarization.call(talk, 2)), offline);

    // Eight speakers at once, or none, leave the offline turns.
    diarization.turnModel = turnModel([](const float*) { return std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}; });
    EXPECT_EQ(describe(diarization.call(talk, std::nullopt)), offline);
    diarization.turnModel = turnModel([](const float*) { return std::vector<int>{}; });
    EXPECT_EQ(describe(diarization.call(talk, std::nullopt)), offline);

    diarization.turnModel = turnModel(byPitch, "the turn model broke");
    // Standard error is captured, so the warning line for the failed turn model can be checked
    // after the call returns.
    test::CaptureFd err(2);
    EXPECT_EQ(describe(diarization.call(talk, std::nullopt)), offline);
    const std::string said = err.finish();
    EXPECT_TRUE(said.ends_with("\n")) << said;
    EXPECT_NE(said.find("Nemotron 3 failed, keeping the pipeline's turns: "), std::string::npos) << said;
    EXPECT_NE(said.find("the turn model broke"), std::string::npos) << said;
}

}  // namespace
}  // namespace quillet
