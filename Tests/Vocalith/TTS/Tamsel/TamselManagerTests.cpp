#include <gtest/gtest.h>

#include <stop_token>

#include "Support/Hub/TestHub.hpp"
#include "TamselFakes.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Tamsel/Pipeline/TamselSynthesizer.hpp"
#include "Vocalith/TTS/Tamsel/TamselManager.hpp"

namespace vocalith {
namespace {

using namespace tamseltest;
using quillet::test::CaptureFd;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using Kind = TamselError::Kind;

const std::string lexicon =
    R"({"lower": {"there": ["ð", "ɛ", "ɾ"], "fine": ["f", "ʔ"]}, "caseSensitive": {"There": ["ð", "ɛ", "ɾ"]}})";

// A temporary home whose cache holds the G2P model's files (the G2P itself is a stand-in that spells a
// word's letters), the models folder with the int8 repository, and the hub on 127.0.0.1 for the lexicon.
class TamselManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"g2p_vocab.json", "G2PEncoder.mlmodelc/model.json", "G2PDecoder.mlmodelc/model.json"})
            quillet::test::writeFile(kokoroFolder / name, "{}");
        writeRepository(temp / "models");
    }

    TamselManager manager() {
        auto g2p = [this](const std::string& word) -> std::optional<std::vector<std::string>> {
            g2pWords.push_back(word);
            std::vector<std::string> letters;
            for (char c : word) letters.emplace_back(1, c);
            return letters;
        };
        return TamselManager(TamselVariant::int8(), temp / "models", ml::ComputeUnits::cpuOnly, {fakes.loader(), g2p});
    }
    void serveLexicon() { hub.addFile(KokoroAneConstants::g2pRemoteRepo(), "us_lexicon_cache.json", lexicon); }
    // Samples of chunks drawn with these seeds, `ids` ids each (2 frames an id).
    static std::vector<float> expected(std::vector<std::pair<uint64_t, size_t>> chunks) {
        std::vector<float> samples;
        for (const auto& [seed, ids] : chunks) {
            const std::vector<float> noise = TamselSynthesizer::noise(seed, ids * 2 * 600);
            samples.insert(samples.end(), noise.begin(), noise.end());
        }
        return samples;
    }

    TempDir temp;
    quillet::test::TestHub hub;
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    ScopedEnv otherRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    ScopedEnv home{"HOME", (temp / "home").string()};
    const fs::path kokoroFolder = temp / "home" / ".cache" / "vocalith" / "Models" / "kokoro";
    FakeModels fakes;
    std::vector<std::string> g2pWords;
};

TEST_F(TamselManagerTest, NothingIsSpokenBeforeInitialize) {
    auto m = manager();
    EXPECT_EQ(m.sampleRate(), 24000);
    EXPECT_FALSE(m.isAvailable());
    EXPECT_EQ(failure([&] { m.synthesize("Hello there.", 1, 1); }),
              std::make_pair(Kind::notInitialized, std::string("Tamsel backend is not initialized; call initialize() first.")));
    EXPECT_EQ(failure([&] { m.synthesize("   ", 1, 1); }).first, Kind::notInitialized);  // from the missing models
    EXPECT_EQ(failure([&] { m.synthesizePhonemes("abc", 1, 1); }).first, Kind::notInitialized);
    EXPECT_EQ(failure([&] { m.phonemes("there"); }).first, Kind::notInitialized);
    EXPECT_TRUE(fakes.loads.empty());
}

TEST_F(TamselManagerTest, TextIsSpokenSentenceBySentenceFromTheFetchedLexicon) {
    serveLexicon();
    auto m = manager();
    m.initialize();
    EXPECT_TRUE(m.isAvailable());
    EXPECT_TRUE(fs::exists(kokoroFolder / "us_lexicon_cache.json"));

    // The lexicon's "ɾ" and "ʔ" are spelled "T" and "t" for the model.
    EXPECT_EQ(m.phonemes("there"), "\u00F0\u025BT");
    const std::vector<float> samples = m.synthesize("Hello there. Fine?\nab", 1.0f, 5);
    EXPECT_EQ(g2pWords, (std::vector<std::string>{"hello", "ab"}));
    ASSERT_EQ(fakes.textCalls.size(), 3u);
    // "hello ðɛT." between boundary ids; "?" is kept as punctuation the vocabulary has.
    EXPECT_EQ(fakes.textCalls[0], (std::vector<int32_t>{0, 8, 5, 12, 12, 15, 30, 36, 37, 34, 31, 0}));
    EXPECT_EQ(fakes.textCalls[1], (std::vector<int32_t>{0, 6, 35, 33, 0}));
    EXPECT_EQ(fakes.textCalls[2], (std::vector<int32_t>{0, 1, 2, 0}));
    // Each sentence is one chunk, drawn with the next seed, and the chunks are joined with nothing between.
    EXPECT_EQ(samples, expected({{5, 12}, {6, 5}, {7, 4}}));

    // A sentence the front end can say nothing of fails the request with the phonemizer's error, before
    // any chunk is synthesized; it is not dropped in silence.
    const size_t textCalls = fakes.textCalls.size();
    for (const std::function<void()>& call : std::initializer_list<std::function<void()>>{
             [&] { m.synthesize("ab. \u25CF", 1.0f, 9); }, [&] { m.phonemes("\u25CF"); }}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
            EXPECT_NE(error.description().find("produced no phonemes for input '\u25CF'"), std::string::npos)
                << error.description();
        }
    }
    EXPECT_EQ(fakes.textCalls.size(), textCalls);
}

TEST_F(TamselManagerTest, WithoutALexiconEveryWordGoesToTheG2P) {
    auto m = manager();
    m.initialize();  // the hub has no lexicon: not an error
    EXPECT_EQ(m.phonemes("there"), "there");
    EXPECT_EQ(g2pWords, std::vector<std::string>{"there"});

    // An unreadable lexicon is reported, not stored, and tried again on the next call.
    quillet::test::writeFile(kokoroFolder / "us_lexicon_cache.json", "{");
    {
        CaptureFd stderrText;
        EXPECT_EQ(m.phonemes("there"), "there");
        const std::string logged = stderrText.finish();
        EXPECT_NE(logged.find("English lexicon unavailable ("), std::string::npos) << logged;
        EXPECT_NE(logged.find("Failed to load lexicon cache: "), std::string::npos) << logged;
        EXPECT_NE(logged.find("); using BART G2P only"), std::string::npos) << logged;
    }
    quillet::test::writeFile(kokoroFolder / "us_lexicon_cache.json", lexicon);
    EXPECT_EQ(m.phonemes("there"), "\u00F0\u025BT");
    EXPECT_EQ(g2pWords.size(), 2u);
}

TEST_F(TamselManagerTest, PhonemeStringsAreCutIntoChunksWithOneSeedEach) {
    auto m = manager();
    m.initialize();
    std::string first, second;
    for (int i = 0; i < 170; ++i) first += "ab ";     // 510 scalars: the first chunk once trimmed
    for (int i = 0; i < 510; ++i) second += "\u0436";  // nothing the vocabulary knows, cut hard
    const std::vector<float> samples =
        m.synthesizePhonemes(first + second + "cd", 1.0f, std::numeric_limits<uint64_t>::max());
    ASSERT_EQ(fakes.textCalls.size(), 2u);
    EXPECT_EQ(fakes.textCalls[0].size(), 509u + 2);
    EXPECT_EQ(fakes.textCalls[1], (std::vector<int32_t>{0, 3, 4, 0}));
    EXPECT_EQ(samples.size(), (511u + 4) * 2 * 600);
    // The skipped chunk still takes its seed, and the seeds wrap.
    EXPECT_EQ(samples, expected({{std::numeric_limits<uint64_t>::max(), 511}, {1, 4}}));

    for (const std::string text : {"", " \n\t ", "\u0436\u0436"}) {
        const auto [kind, message] = failure([&] { text == "\u0436\u0436" ? m.synthesizePhonemes(text, 1, 1) : m.synthesize(text, 1, 1); });
        EXPECT_EQ(kind, Kind::inputProcessingFailed) << text;
        EXPECT_EQ(message, "Tamsel input processing failed: no speakable phonemes in input");
    }
    // The core's own checks reach the caller.
    EXPECT_EQ(failure([&] { m.synthesizePhonemes("abc", 0.0f, 1); }).second,
              "Tamsel input processing failed: speed must be > 0, got 0.0");
}

TEST_F(TamselManagerTest, SentencesEndAtTerminatorsFollowedBySpaceAndAtLineBreaks) {
    const struct {
        std::string text;
        std::vector<std::string> sentences;
    } cases[] = {
        {"Hello there. How are you?\nFine", {"Hello there.", "How are you?", "Fine"}},
        {"e.g. this", {"e.g.", "this"}},
        {"Wait\u2026 what!  Really?!\tYes", {"Wait\u2026", "what!", "Really?!", "Yes"}},
        {"3.5 apples.", {"3.5 apples."}},
        {"  one\r\n\r\n  two  \u2028three\t", {"one", "two", "three"}},
        {"", {}},
        {" \n \t", {}},
        {"a.\u00A0b", {"a.", "b"}},  // any whitespace ends a sentence
    };
    for (const auto& c : cases) EXPECT_EQ(TamselManager::sentences(c.text), c.sentences) << c.text;
}

TEST_F(TamselManagerTest, CleanupKeepsTheFrontEndForTheNextInitialize) {
    serveLexicon();
    auto m = manager();
    m.initialize();
    m.cleanup();
    EXPECT_FALSE(m.isAvailable());
    EXPECT_EQ(failure([&] { m.synthesize("Hello.", 1, 1); }).first, Kind::notInitialized);
    {
        // Without a vocabulary the phonemizer has no lexicon for this call.
        CaptureFd stderrText;
        EXPECT_EQ(m.phonemes("there"), "there");
        EXPECT_NE(stderrText.finish().find("English lexicon unavailable (Tamsel backend is not initialized"),
                  std::string::npos);
    }

    // The front end's files are gone from the cache and from the hub: initialize must not look for them.
    fs::remove_all(kokoroFolder);
    m.initialize();
    EXPECT_TRUE(m.isAvailable());
    EXPECT_EQ(fakes.loads.size(), 4u);
    EXPECT_EQ(m.phonemes("there"), "\u00F0\u025BT");  // the lexicon stayed loaded
}

TEST_F(TamselManagerTest, AFrontEndThatCannotLoadLeavesPhonemeSynthesis) {
    fs::remove_all(kokoroFolder);  // and the hub has no G2P files
    auto m = manager();
    EXPECT_THROW(m.initialize(), std::exception);
    EXPECT_TRUE(m.isAvailable());
    EXPECT_EQ(failure([&] { m.synthesize("Hello.", 1, 1); }).first, Kind::notInitialized);
    EXPECT_EQ(m.synthesizePhonemes("abc", 1, 3), expected({{3, 5}}));
}

TEST_F(TamselManagerTest, CancellationIsObservedBetweenChunks) {
    auto m = manager();
    m.initialize();
    std::stop_source stop;
    fakes.acousticOverride = [&](int64_t samples) {
        stop.request_stop();
        ml::MultiArray audio({1, samples}, ml::DataType::float32);
        return ml::FeatureProvider{{"audio", audio}};
    };
    EXPECT_THROW(m.synthesize("Hello there. Fine.", 1, 1, stop.get_token()), CancellationError);
    EXPECT_EQ(fakes.acousticCalls.size(), 1u);
    EXPECT_THROW(m.synthesizePhonemes("abc", 1, 1, stop.get_token()), CancellationError);
    EXPECT_EQ(fakes.textCalls.size(), 1u);
}

}  // namespace
}  // namespace vocalith
