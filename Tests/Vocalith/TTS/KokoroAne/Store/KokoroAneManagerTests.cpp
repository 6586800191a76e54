/*
 * Runs KokoroAneManager end to end on the store fixture, with a scripted English front-end. Text
 * in each variant becomes a 24 kHz WAV, and numbers survive long texts. Managers that share one
 * store load the models once. Phoneme strings over 510 characters are split into chunks and
 * joined. Voices come from the call or the default, and text is routed to the matching front-end.
 * Front-end files are written to the models folder or added to the test hub before the call that
 * reads them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KokoroAneStoreFixture.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/Store/KokoroAneManager.hpp"

namespace vocalith {
namespace {

using namespace kokoroanetest;
using quillet::test::TestHub;
using Variant = KokoroAneVariant;

// memcpy reads four bytes in host order with no alignment requirement; the offset must leave four
// bytes in the vector.
uint32_t littleEndian32(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

class KokoroManagerTest : public KokoroStoreFixture {
protected:
    // English words come from a scripted G2P model; the lexicon folder is reported missing.
    KokoroAneManager::EnglishFrontEnd englishFrontEnd() {
        KokoroAneManager::EnglishFrontEnd frontEnd;
        // ensureModels only counts its calls, which lets tests see how often each manager prepares
        // its English front-end.
        frontEnd.ensureModels = [this] { ++englishModelFetches; };
        frontEnd.lexiconFolder = [] { return std::nullopt; };
        // Every word except "water" gets the same four phones; the "water" phones hold the flap ɾ
        // that FrontEndRouting looks for.
        frontEnd.phonemizeWord = [](const std::string& word) -> std::optional<std::vector<std::string>> {
            if (word == "water") return std::vector<std::string>{"w", "ɔ", "ɾ", "ɚ"};
            return std::vector<std::string>{"h", "ə", "l", "o"};
        };
        return frontEnd;
    }

    // Without a given store, each manager gets its own; passing one in lets managers share loaded
    // models.
    std::unique_ptr<KokoroAneManager> makeManager(Variant variant, std::shared_ptr<KokoroAneModelStore> store = nullptr) {
        if (!store) store = makeStore(variant);
        return std::make_unique<KokoroAneManager>(variant, std::nullopt, models, KokoroAneComputeUnits::defaults(), store,
                                                  KokoroAneVersion::legacy, englishFrontEnd());
    }

    int englishModelFetches = 0;
};

// Each language's road from text to WAV bytes, with its front-end's files on disk or on the hub.
TEST_F(KokoroManagerTest, TextBecomesA24kHzWavInEveryLanguage) {
    for (const Variant variant : Variant::allCases()) prepareLegacy(variant);
    const fs::path zh = models / Repo::kokoroAneZh.folderName();
    // The Mandarin pinyin table holds only the characters of the test texts, and the phrase file
    // is empty.
    quillet::test::writeFile(zh / "g2p/pinyin_single.bin", pinyinSingles({{U'你', "nǐ"}, {U'好', "hǎo"}}));
    quillet::test::writeFile(zh / "g2p/pinyin_phrases.bin", "");
    japanese_test::writeFrontEndDictionary(models / Repo::kokoroAneJa.folderName() / "g2p");
    quillet::test::writeFile(models / Repo::kokoroAneJa.folderName() / "g2p/ja_words.txt", "学校\n");
    hub.addFile(kokoroRepo, "es_lexicon_cache.json", R"({"lower": {"hola": ["ˈola"]}})");
    hub.addFile(kokoroRepo, "fr_lexicon_cache.json", R"({"lower": {"bonjour": ["bɔ̃ʒuʁ"]}})");

    const std::vector<std::pair<Variant, std::string>> texts = {{Variant::english(), "Hello there."},
                                                                {Variant::mandarin(), "你好"},
                                                                {Variant::japanese(), "学校"},
                                                                {Variant::spanish(), "Hola, amigos."},
                                                                {Variant::french(), "Bonjour."}};
    for (const auto& [variant, text] : texts) {
        const auto manager = makeManager(variant);
        const auto wav = manager->synthesize(text);
        // The WAV must be larger than its 44-byte header, and offset 24 holds the sample rate.
        ASSERT_GT(wav.size(), 44u) << variant.rawValue();
        EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
        EXPECT_EQ(littleEndian32(wav, 24), 24000u) << variant.rawValue();
        const auto detailed = manager->synthesizeDetailed(text);
        EXPECT_FALSE(detailed.phonemes.empty()) << variant.rawValue();
        // Samples come in whole blocks of 600, and at 2 bytes each, 600 samples make a 1244-byte
        // file.
        EXPECT_EQ(detailed.samples.size() % 600, 0u);
        EXPECT_EQ((wav.size() - 44) / 2, detailed.samples.size()) << variant.rawValue();
    }
}

// A text too long for one grammar call still has its numbers read. (Not checked for Japanese: the test
// dictionary cannot read the numeral the Japanese grammar makes of a digit.)
TEST_F(KokoroManagerTest, NumbersInLongTextsAreRead) {
    // Each text is padded with filler to at least 6000 bytes. The number's own phonemes, as
    // manager->phonemes gives them, must appear in both the short and the padded text.
    for (const Variant variant : {Variant::spanish(), Variant::mandarin()}) prepareLegacy(variant);
    const fs::path zh = models / Repo::kokoroAneZh.folderName();
    quillet::test::writeFile(zh / "g2p/pinyin_single.bin", pinyinSingles({{U'你', "nǐ"}, {U'好', "hǎo"}, {U'三', "sān"}}));
    quillet::test::writeFile(zh / "g2p/pinyin_phrases.bin", "");
    hub.addFile(kokoroRepo, "es_lexicon_cache.json", R"({"lower": {}})");

    struct Case { Variant variant; std::string text, filler, number; };
    const std::vector<Case> cases = {{Variant::spanish(), "Tengo 3 gatos.", " casa", "tres"},
                                     {Variant::mandarin(), "你好3", "你好", "三"}};
    for (const Case& c : cases) {
        const auto manager = makeManager(c.variant);
        std::string text = c.text;
        while (text.size() < 6000) text += c.filler;
        const std::string number = manager->phonemes(c.number);
        for (const std::string& input : {c.text, text})
            EXPECT_NE(manager->phonemes(input).find(number), std::string::npos)
                << c.variant.rawValue() << " " << input.size() << ": " << manager->phonemes(input).substr(0, 80);
    }
}

// Two managers share one store. After both initialize and one synthesis, there are 7 model loads
// in all. Each manager prepares its English front-end once, and a later prepareEnglishFrontend
// call adds no fetch.
TEST_F(KokoroManagerTest, ManagersSharingAStoreLoadItOnce) {
    prepareLegacy(Variant::english());
    const auto store = makeStore(Variant::english());
    const auto first = makeManager(Variant::english(), store);
    const auto second = makeManager(Variant::english(), store);
    first->initialize();
    second->initialize();
    second->synthesizeFromPhonemes("həlo");
    EXPECT_EQ(modelLoads.load(), 7);
    EXPECT_TRUE(first->isAvailable());
    EXPECT_EQ(englishModelFetches, 2);  // each manager prepares its own English front-end once
    first->prepareEnglishFrontend();
    EXPECT_EQ(englishModelFetches, 2);
}

TEST_F(KokoroManagerTest, LongPhonemeStringsRunInChunksAndAreJoined) {
    prepareLegacy(Variant::english());
    const auto manager = makeManager(Variant::english());
    // 510 characters fit exactly in one run; 600 characters with no blank to split at fail, and
    // the message gives the limit.
    const std::string exact(510, 'a');
    EXPECT_EQ(manager->synthesizeFromPhonemesDetailed(exact).inputIds.size(), 510u);
    EXPECT_EQ(failureText([&] { manager->synthesizeFromPhonemes(std::string(600, 'a')); }),
              "KokoroAne phoneme sequence has 600 characters (max 510).");

    // Mandarin passes text without Han characters through as phonemes: a way to hand over long strings.
    prepareLegacy(Variant::mandarin());
    const auto mandarin = makeManager(Variant::mandarin());
    const std::string phonemes = std::string(300, 'a') + " " + std::string(300, 'b');
    legacy.ran.clear();
    const auto joined = mandarin->synthesizeDetailed(phonemes);
    // The space splits 601 characters into two 300-character chunks, and each chunk runs the model
    // logged as "albert" once. The joined ids count 600, without the space, while the phonemes
    // keep it.
    EXPECT_EQ(std::count(legacy.ran.begin(), legacy.ran.end(), "albert"), 2);
    EXPECT_EQ(joined.phonemes, phonemes);
    EXPECT_EQ(joined.normalizedText, std::nullopt);
    EXPECT_EQ(joined.inputIds.size(), 600u);
    // One chunk goes to the chain untrimmed (Japanese passes phoneme-like text through as it is).
    prepareLegacy(Variant::japanese());
    // A single chunk keeps its blanks, so " konnichiwa " yields 12 ids.
    const auto single = makeManager(Variant::japanese())->synthesizeDetailed(" konnichiwa ");
    EXPECT_EQ(single.phonemes, " konnichiwa ");
    EXPECT_EQ(single.inputIds.size(), 12u);
    // Blanks around one piece of the largest size would push it past the limit: the piece goes trimmed.
    for (const std::string& padded : {std::string(510, 'a') + " ", " " + std::string(510, 'a'), std::string(510, 'a') + "  "}) {
        const auto full = makeManager(Variant::japanese())->synthesizeDetailed(padded);
        EXPECT_EQ(full.phonemes, padded);
        EXPECT_EQ(full.inputIds.size(), 510u);
    }
    // A trailing newline on a 510-character piece is trimmed the same way in Mandarin.
    EXPECT_EQ(mandarin->synthesizeDetailed(std::string(510, 'b') + "\n").inputIds.size(), 510u);

    std::stop_source stop;
    stop.request_stop();
    // A stop that was already requested makes the call throw CancellationError.
    EXPECT_THROW(mandarin->synthesizeDetailed(phonemes, std::nullopt, 1.0f, stop.get_token()), CancellationError);
}

// The Spanish default voice is ef_dora. An unknown default fails only calls that name no voice,
// while an empty voice name fails even when passed directly. Text made only of punctuation gives
// no phonemes.
TEST_F(KokoroManagerTest, VoicesComeFromTheCallOrTheDefault) {
    prepareLegacy(Variant::spanish());
    const auto manager = makeManager(Variant::spanish());
    EXPECT_EQ(manager->defaultVoice(), "ef_dora");
    // The lexicon file is added only after the manager exists, before its first synthesis.
    hub.addFile(kokoroRepo, "es_lexicon_cache.json", R"({"lower": {}})");
    EXPECT_NO_THROW(manager->synthesize("hola"));
    manager->setDefaultVoice("ef_nobody");
    EXPECT_THAT(failureText([&] { manager->synthesize("hola"); }),
                ::testing::StartsWith("KokoroAne voice 'ef_nobody' is not available for the spanish variant."));
    EXPECT_NO_THROW(manager->synthesize("hola", "ef_dora"));
    EXPECT_THAT(failureText([&] { manager->synthesize("hola", ""); }),
                ::testing::HasSubstr("Invalid voice name: "));
    EXPECT_EQ(failureText([&] { manager->synthesize("?!"); }),
              "KokoroAne input processing failed: G2P produced no phonemes for '?!'.");
}

TEST_F(KokoroManagerTest, FrontEndRouting) {
    prepareLegacy(Variant::english());
    prepareLegacy(Variant::japanese());
    const auto english = makeManager(Variant::english());
    // The scripted "water" phones contain ɾ, but the result of englishPhonemes has none, while
    // phonemes yields a T.
    EXPECT_EQ(english->englishPhonemes("water").find("\u027E"), std::string::npos);
    EXPECT_NE(english->phonemes("water").find('T'), std::string::npos);

    const auto japanese = makeManager(Variant::japanese());
    EXPECT_EQ(japanese->phonemes("konnichiwa"), "konnichiwa");
    // Accented romaji with ɲ counts as precomputed Japanese IPA; a digit, a tab, kanji or kana
    // rule a text out.
    EXPECT_TRUE(KokoroAneManager::looksLikePrecomputedJapaneseIPA("ko\u0301n ɲi"));
    for (const char* text : {"konnichiwa 2", "a\tb", "学校", "かな"})
        EXPECT_FALSE(KokoroAneManager::looksLikePrecomputedJapaneseIPA(text)) << text;
    // The empty string goes to the Japanese front-end, which refuses it.
    const fs::path folder = models / Repo::kokoroAneJa.folderName() / "g2p";
    // The dictionary is written before the call, and the empty string then fails in the Japanese
    // front-end with a message about empty input.
    japanese_test::writeFrontEndDictionary(folder);
    quillet::test::writeFile(folder / "ja_words.txt", "学校\n");
    EXPECT_THAT(failureText([&] { japanese->phonemes(""); }), ::testing::HasSubstr("empty"));
}

}  // namespace
}  // namespace vocalith
