/*
 * Drives StyleTTS2Manager end to end against the chain from FakeStyleTTS2Chain. Before each test,
 * placeholder model folders, a small lexicon and a reference tone are written under a temporary
 * home. Seams plug in the chain's loader and a G2P hook that records every word it is asked for
 * into the shared g2pWords list. Tests check that calls are refused before initialize() and after
 * cleanup(), and that text is phonemized, chunked and joined. They also check that unspeakable
 * input never reaches the chain, and that malformed WAVs, concurrent callers and cleanup() racing
 * initialize() end in correct audio or notInitialized.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <limits>
#include <filesystem>

#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/StyleTTS2/FakeStyleTTS2Chain.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ErrorKind.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::writeFile;

// Samples the fake chain gives for one run of ids: (id % 3) + 1 frames of 300 samples each, less 50.
size_t expectedSamples(const std::vector<int32_t>& ids) {
    // Worked example: for {0, 1, 2, 50} the frames are 1 + 2 + 3 + 3 = 9 (50 % 3 is 2), so the
    // result is 9 * 300 - 50 = 2650 samples.
    size_t frames = 0;
    for (int32_t id : ids) frames += static_cast<size_t>(id % 3 + 1);
    return frames * 300 - 50;
}

// A WAV file whose header says what the caller likes, followed by `payload` as the data chunk.
std::string wavFile(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& payload,
                    std::optional<uint32_t> declaredDataSize = std::nullopt) {
    std::string out;
    // Writes a 44-byte header made of the RIFF size, a 16-byte fmt chunk and the data chunk
    // header; each integer goes out little-endian, one shifted byte at a time.
    const auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i))); };
    const auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i))); };
    out += "RIFF";
    // The RIFF size always uses the real payload length, even when declaredDataSize makes the data
    // chunk claim a different size.
    u32(static_cast<uint32_t>(36 + payload.size()));
    out += "WAVEfmt ";
    u32(16);
    u16(format);
    u16(channels);
    u32(rate);
    // Byte rate and block align come straight from the arguments, so zero channels or a zero rate
    // give zeros here as well; 24000 Hz mono 16-bit gives 48000 and 2.
    u32(rate * channels * (bits / 8));
    u16(static_cast<uint16_t>(channels * (bits / 8)));
    u16(bits);
    out += "data";
    // declaredDataSize lets a case claim a data size that disagrees with the bytes actually
    // appended.
    u32(declaredDataSize.value_or(static_cast<uint32_t>(payload.size())));
    return out + payload;
}

std::string floatPayload(const std::vector<float>& samples) {
    // Copies the floats' bytes in host order; the cases pair this with WAV format 3 (IEEE float)
    // at 32 bits.
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
}

class StyleTTS2ManagerTest : public testing::Test {
protected:
    void SetUp() override {
        ModelHub::setOfflineMode(true);  // everything is in place; nothing may be fetched
        // A model.json for every StyleTTS2 model and one file per G2P model let the manager find
        // all its assets locally. With offline mode on, anything missing fails instead of being
        // fetched.
        for (const auto& name : ModelNames::StyleTTS2::allModels()) writeFile(models / "styletts2" / name / "model.json", "{}");
        for (const auto& name : ModelNames::G2P::requiredModels()) writeFile(models / "kokoro" / name / "x", "x");
        // Only "hello" and "world" are in the lexicon, so any other word in these tests reaches
        // the g2p seam.
        writeLexicon(R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"]},
                         "caseSensitive": {}})");
        // Half a second of a tone at 24 kHz.
        std::vector<float> tone(12000);
        // Steps 0.05 radians per sample at amplitude 0.3, so every sample stays well inside [-1,
        // 1].
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        const auto bytes = AudioWAV::data(tone, 24000, false);
        writeFile(reference, std::string(bytes.begin(), bytes.end()));
    }
    // Restores online mode so the setting does not carry into later tests in the same process.
    void TearDown() override { ModelHub::setOfflineMode(false); }

    void writeLexicon(const std::string& json) {
        // This is the path the manager reads the lexicon from, under the HOME that the home member
        // redirects into the temporary directory.
        writeFile(temp / "home" / ".cache" / "vocalith" / "Models" / "kokoro" / "us_lexicon_cache.json", json);
    }
    StyleTTS2Manager::Seams seams() {
        StyleTTS2Manager::Seams s;
        // Every manager built from these seams shares the fixture's chain, so chain.record counts
        // its loads and predictions.
        s.modelLoader = chain.loader();
        // Copies the shared_ptr so the lambda records into the fixture's list however often the
        // Seams are copied; every word, known or not, is answered with "z", "u".
        auto words = g2pWords;
        s.g2p = [words](const std::string& word) -> std::optional<std::vector<std::string>> {
            words->push_back(word);
            return std::vector<std::string>{"z", "u"};
        };
        return s;
    }

    TempDir temp;
    // Members initialise in declaration order, so temp exists before home and before the paths
    // derived from it.
    ScopedEnv home{"HOME", (temp / "home").string()};
    fs::path models = temp / "Models";
    fs::path reference = temp / "voice.wav";
    test::FakeStyleTTS2Chain chain;
    std::shared_ptr<std::vector<std::string>> g2pWords = std::make_shared<std::vector<std::string>>();
};

TEST_F(StyleTTS2ManagerTest, IdsAndAReferenceRecordingThroughTheChain) {
    StyleTTS2Manager manager(models, ml::ComputeUnits::cpuOnly, seams());
    // Before initialize(), both the id and the text entry points throw notInitialized rather than
    // loading on demand.
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { manager.synthesizeTokenIds({0, 1}, reference, 0.3f, 0.7f, 1); }),
              StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { manager.synthesizeText("hello", reference, 0.3f, 0.7f, 1); }),
              StyleTTS2Error::Kind::notInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());

    const std::vector<int32_t> ids{0, 1, 2, 50};
    const auto fromFile = manager.synthesizeTokenIds(ids, reference, 0.3f, 0.7f, 9);
    EXPECT_EQ(fromFile.size(), expectedSamples(ids));
    const auto [mel, frames] = manager.referenceMel(reference);
    // The reference has 12000 samples; at 300 samples per frame plus one, that is 40 + 1 = 41 mel
    // frames.
    EXPECT_EQ(frames, 12000 / 300 + 1);
    // Synthesizing from the precomputed mel must match the file-based call sample for sample.
    EXPECT_EQ(manager.synthesize(ids, mel, frames, 0.3f, 0.7f, 9), fromFile);

    const std::string ipa = "h\u0259lo\u028A";
    // IPA input skips the phonemizer; its length follows from the ids that
    // StyleTTS2TextCleaner::encode gives for the same string.
    EXPECT_EQ(manager.synthesizeIpa(ipa, reference, 0.3f, 0.7f, 9).size(),
              expectedSamples(StyleTTS2TextCleaner::encode(ipa, true)));

    // A file the platform cannot decode, and one too short for a frame (none is: 0 samples give 1 frame),
    // fail as reference audio.
    writeFile(temp / "noise.wav", "not audio at all");
    std::string text;
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { manager.synthesizeTokenIds(ids, temp / "noise.wav", 0.3f, 0.7f, 9); }, &text),
              StyleTTS2Error::Kind::unsupportedReferenceAudio);
    // rfind(prefix, 0) == 0 checks only that the message starts with the prefix, so the decoder's
    // own detail may follow.
    EXPECT_EQ(text.rfind("StyleTTS2 reference audio could not be loaded: ", 0), 0u) << text;

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    // The mel from earlier is still valid input, yet after cleanup() synthesize refuses it with
    // notInitialized.
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { manager.synthesize(ids, mel, frames, 0.3f, 0.7f, 9); }), StyleTTS2Error::Kind::notInitialized);
    manager.initialize();
    // After initialize() again, the output is identical to the first run.
    EXPECT_EQ(manager.synthesize(ids, mel, frames, 0.3f, 0.7f, 9), fromFile);
}

TEST_F(StyleTTS2ManagerTest, TextIsPhonemizedChunkedAndJoined) {
    StyleTTS2Manager manager(models, ml::ComputeUnits::cpuOnly, seams());
    manager.initialize();

    const std::string phonemes = "h\u0259lo\u028A , w\u025C\u0279ld";
    // Both words come from the lexicon, so the comma stays as its own " , " token and the g2p seam
    // is never called, as the next line checks.
    EXPECT_EQ(manager.synthesizeText("Hello, world", reference, 0.3f, 0.7f, 3).size(),
              expectedSamples(StyleTTS2TextCleaner::encode(phonemes, true)));
    EXPECT_TRUE(g2pWords->empty());
    // "quux" is not in the lexicon, so the seam answers "z", "u", which join into "zu", and the
    // word is recorded.
    EXPECT_EQ(manager.synthesizeText("quux", reference, 0.3f, 0.7f, 3).size(),
              expectedSamples(StyleTTS2TextCleaner::encode("zu", true)));
    EXPECT_EQ(*g2pWords, (std::vector<std::string>{"quux"}));

    // Sixty words of six characters: 359 characters, cut into two chunks at a space, each with its own pad.
    std::string text;
    for (int i = 0; i < 60; ++i) text += i ? " hello" : "hello";
    const std::string word = "h\u0259lo\u028A";
    std::string first, second;
    for (int i = 0; i < 42; ++i) first += i ? " " + word : word;
    for (int i = 0; i < 18; ++i) second += i ? " " + word : word;
    // Each chunk is synthesized on its own, so the expected total is the sum of two
    // expectedSamples calls and subtracts 50 twice. The 42/18 split of the 60 words matches where
    // the manager cuts.
    EXPECT_EQ(manager.synthesizeText(text, reference, 0.3f, 0.7f, 3).size(),
              expectedSamples(StyleTTS2TextCleaner::encode(first, true)) +
                  expectedSamples(StyleTTS2TextCleaner::encode(second, true)));

    // Blank text is refused instead of speaking the pad alone.
    std::string message;
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { manager.synthesizeText(" \n ", reference, 0.3f, 0.7f, 3); }, &message),
              StyleTTS2Error::Kind::phonemizationFailed);
    EXPECT_EQ(message, "StyleTTS2 phonemization failed: no speakable phonemes in input");
}

TEST_F(StyleTTS2ManagerTest, PhonemesWithoutASymbolAreRefusedLikeBlankText) {
    // A G2P answer made of letters the StyleTTS2 table lacks: the text resolves, yet nothing but the pad
    // would reach the chain.
    auto s = seams();
    s.g2p = [](const std::string&) -> std::optional<std::vector<std::string>> {
        return std::vector<std::string>{"\u0416", "\u0418"};
    };
    StyleTTS2Manager manager(models, ml::ComputeUnits::cpuOnly, s);
    manager.initialize();
    // The chain's prediction count before the refused calls; any call that reached the chain would
    // raise it.
    const int before = chain.record->predictions.load();
    std::string message;
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { manager.synthesizeText("quux", reference, 0.3f, 0.7f, 3); }, &message),
              StyleTTS2Error::Kind::phonemizationFailed);
    EXPECT_EQ(message, "StyleTTS2 phonemization failed: no speakable phonemes in input");
    // An empty string, and "Ж" followed by "1", are refused the same way when passed directly as
    // IPA.
    for (const char* ipa : {"", "\u04161"}) {
        EXPECT_EQ(test::styleTTS2ErrorKind([&] { manager.synthesizeIpa(ipa, reference, 0.3f, 0.7f, 3); }),
                  StyleTTS2Error::Kind::phonemizationFailed) << ipa;
    }
    // None of the refused calls reached the chain.
    EXPECT_EQ(chain.record->predictions.load(), before);

    // Two such words too long for one chunk: only the space between them has an id, and the cuts drop it.
    StyleTTS2Manager longWords(models, ml::ComputeUnits::cpuOnly, [&] {
        auto t = seams();
        t.g2p = [](const std::string&) -> std::optional<std::vector<std::string>> {
            // 300 copies of a symbol with no id for each word, so each word alone is longer than a
            // chunk.
            return std::vector<std::string>(300, "\u0416");
        };
        return t;
    }());
    longWords.initialize();
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { longWords.synthesizeText("quux quux", reference, 0.3f, 0.7f, 3); }),
              StyleTTS2Error::Kind::phonemizationFailed);
    // Still no prediction, because the chunks left after cutting hold no speakable id.
    EXPECT_EQ(chain.record->predictions.load(), before);
}

TEST_F(StyleTTS2ManagerTest, AnUnreadableLexiconLeavesTheG2POnlyPath) {
    // Unparseable JSON does not fail initialize(): the manager stays available, and every word
    // goes to the g2p seam, so "hello" becomes "zu".
    writeLexicon("{ broken");
    StyleTTS2Manager manager(models, ml::ComputeUnits::cpuOnly, seams());
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.synthesizeText("hello", reference, 0.3f, 0.7f, 3).size(),
              expectedSamples(StyleTTS2TextCleaner::encode("zu", true)));
    EXPECT_EQ(*g2pWords, (std::vector<std::string>{"hello"}));
}

TEST_F(StyleTTS2ManagerTest, AMissingLexiconThatCannotBeFetchedFailsInitialisation) {
    fs::remove(temp / "home" / ".cache" / "vocalith" / "Models" / "kokoro" / "us_lexicon_cache.json");
    // Offline mode from SetUp is still on and the cached lexicon is gone, so the lexicon cannot be
    // found; the registry points at a loopback port.
    ScopedEnv registry{"REGISTRY_URL", "http://127.0.0.1:9"};  // nothing listens there
    StyleTTS2Manager manager(models, ml::ComputeUnits::cpuOnly, seams());
    // initialize() throws downloadFailed and leaves the manager unavailable.
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { manager.initialize(); }), StyleTTS2Error::Kind::downloadFailed);
    EXPECT_FALSE(manager.isAvailable());
}

TEST_F(StyleTTS2ManagerTest, HostileReferenceRecordings) {
    StyleTTS2Manager manager(models, ml::ComputeUnits::cpuOnly, seams());
    manager.initialize();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::string file;
        int frames;  // 0: refused as unsupported reference audio
    };
    // Frame counts follow samples / 300 + 1 at 24 kHz. 600 mono floats give 3, and 600 stereo
    // floats are 300 frames, giving 2. 7919 samples at 7919 Hz are one second, so 24000 / 300 + 1
    // = 81.
    const Case cases[] = {
        {"no samples", wavFile(3, 1, 24000, 32, ""), 1},
        {"one sample", wavFile(3, 1, 24000, 32, floatPayload({0.5f})), 1},
        {"not a number", wavFile(3, 1, 24000, 32, floatPayload(std::vector<float>(600, nan))), 3},
        {"infinite", wavFile(3, 2, 24000, 32, floatPayload(std::vector<float>(600, inf))), 2},
        {"one hertz", wavFile(1, 1, 1, 16, std::string(20, '\x10')), 0},
        {"odd rate", wavFile(1, 1, 7919, 16, std::string(7919 * 2, '\x10')), 24000 / 300 + 1},
        {"data size past the end", wavFile(1, 1, 24000, 16, std::string(600, '\x01'), 0x7FFFFFF0u), 0},
        {"no channels", wavFile(1, 0, 24000, 16, std::string(600, '\x01')), 0},
        {"rate zero", wavFile(1, 1, 0, 16, std::string(600, '\x01')), 0},
        {"header only", std::string("RIFF\x04\0\0\0WAVE", 12), 0},
    };
    for (const Case& c : cases) {
        const fs::path file = temp / "hostile.wav";
        writeFile(file, c.file);
        if (c.frames == 0) {
            EXPECT_EQ(test::styleTTS2ErrorKind([&] { manager.referenceMel(file); }),
                      StyleTTS2Error::Kind::unsupportedReferenceAudio) << c.name;
            continue;
        }
        try {
            const auto [mel, frames] = manager.referenceMel(file);
            // A tolerance of one frame absorbs rounding, as in the odd-rate case.
            EXPECT_NEAR(frames, c.frames, 1) << c.name;
            // Each frame carries 80 mel values.
            EXPECT_EQ(mel.size(), static_cast<size_t>(80 * frames)) << c.name;
            // Whatever mel was accepted, NaN and infinite input included, synthesis must give the
            // full length for ids {0, 1}: 1 + 2 = 3 frames, which is 850 samples.
            const auto samples = manager.synthesize({0, 1}, mel, frames, 0.3f, 0.7f, 1);
            EXPECT_EQ(samples.size(), expectedSamples({0, 1})) << c.name;
        } catch (const std::exception& error) {
            // Any other exception counts as a failure for that case instead of ending the loop.
            ADD_FAILURE() << c.name << ": " << error.what();
        }
    }
}

TEST_F(StyleTTS2ManagerTest, ConcurrentCallersAndCleanupMidSynthesis) {
    StyleTTS2Manager manager(models, ml::ComputeUnits::cpuOnly, seams());
    manager.initialize();
    std::string text;
    for (int i = 0; i < 60; ++i) text += i ? " hello" : "hello";  // two chunks
    // Reference length, taken before any other thread runs.
    const size_t whole = manager.synthesizeText(text, reference, 0.3f, 0.7f, 3).size();
    std::atomic<bool> stop{false};
    std::atomic<int> spoken{0}, refused{0};
    std::vector<std::thread> callers;
    // Thread 0 synthesizes text and threads 1 and 2 synthesize token ids; 3 threads times 6 calls
    // is 18 calls.
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                try {
                    const auto samples = t == 0 ? manager.synthesizeText(text, reference, 0.3f, 0.7f, 3)
                                                : manager.synthesizeTokenIds({0, 1, 2}, reference, 0.3f, 0.7f, 3);
                    // A call that returns must give full-length audio, never a shortened result
                    // from models unloaded mid-call.
                    EXPECT_EQ(samples.size(), t == 0 ? whole : expectedSamples({0, 1, 2}));
                    ++spoken;
                } catch (const StyleTTS2Error& error) {
                    // While churn runs, the only acceptable refusal is notInitialized.
                    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::notInitialized) << error.what();
                    ++refused;
                }
            }
        });
    std::thread churn([&] {
        // Alternates cleanup() and initialize() without pause until the callers have finished.
        while (!stop) {
            manager.cleanup();
            manager.initialize();
        }
    });
    for (auto& caller : callers) caller.join();
    stop = true;
    churn.join();
    // Every one of the 18 calls ended either spoken or refused.
    EXPECT_EQ(spoken + refused, 18);
    manager.initialize();
    // After the churn, the manager still gives the same length as before it.
    EXPECT_EQ(manager.synthesizeText(text, reference, 0.3f, 0.7f, 3).size(), whole);
}

TEST_F(StyleTTS2ManagerTest, CleanupDuringInitializeNeverLeavesAReadyManagerWithoutModels) {
    // The lexicon is a pipe, so initialize() waits on it after the store has loaded: cleanup() runs there.
    const fs::path lexicon = temp / "home" / ".cache" / "vocalith" / "Models" / "kokoro" / "us_lexicon_cache.json";
    fs::remove(lexicon);
    // Replaces the lexicon with a named pipe. Opening it for reading blocks until a writer opens
    // it, which holds initialize() in place.
    ASSERT_EQ(::mkfifo(lexicon.c_str(), 0600), 0);
    StyleTTS2Manager manager(models, ml::ComputeUnits::cpuOnly, seams());
    std::optional<StyleTTS2Error::Kind> failure;
    std::thread starter([&] {
        try {
            manager.initialize();
        } catch (const StyleTTS2Error& error) {
            failure = error.kind();
        }
    });
    // All 8 default models being recorded marks that initialize() is past the model stage. loads
    // is read under the chain's mutex because the starter thread appends to it.
    const auto loaded = [&] {
        std::lock_guard lock(chain.record->mutex);
        return chain.record->loads.size() == 8;
    };
    while (!loaded()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // on to the pipe
    // cleanup() runs while initialize() is blocked on the pipe.
    manager.cleanup();
    {
        // Opening the pipe for writing and sending a lexicon releases the blocked initialize().
        std::ofstream out(lexicon);
        out << R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})";
    }
    starter.join();
    // Either initialize() finished with its models in place and synthesis works, or it threw
    // notInitialized. A manager reporting available with its models unloaded would fail here.
    if (manager.isAvailable()) {
        EXPECT_EQ(manager.synthesizeTokenIds({0, 1}, reference, 0.3f, 0.7f, 1).size(), expectedSamples({0, 1}));
    } else {
        // failure is read only after join(), which orders it after the starter thread's write.
        EXPECT_EQ(failure, StyleTTS2Error::Kind::notInitialized);
    }
    // Either way a new initialize() makes it ready.
    fs::remove(lexicon);
    writeLexicon(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    manager.initialize();
    EXPECT_EQ(manager.synthesizeTokenIds({0, 1}, reference, 0.3f, 0.7f, 1).size(), expectedSamples({0, 1}));
}

}  // namespace
}  // namespace vocalith
