#include <gtest/gtest.h>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/G2P/TinyG2PModel.hpp"

using namespace vocalith;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TinyG2PModel;

// Each test runs in a process of its own, so the shared instance starts unloaded in each.
class G2PModelTest : public ::testing::Test {
protected:
    std::filesystem::path folder() const { return home.path() / ".cache" / "vocalith" / "Models" / "kokoro"; }
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path().string()};
    ScopedEnv ciEnv{"CI", std::nullopt};
};

TEST_F(G2PModelTest, DecodesThroughTheVocabulary) {
    TinyG2PModel::write(folder(), TinyG2PModel::helloWorldVocab());
    auto& model = G2PModel::shared();
    // Default special ids 1, 2, 3; the two-character key "ab" is ignored; "010" is id 10.
    EXPECT_EQ(model.phonemize("world"), (std::vector<std::string>{"w", "oʊ", "ɹ", "l", "d"}));
    // An unknown character feeds the unknown id, which never reaches the output.
    EXPECT_EQ(model.phonemize("hEllo"), (std::vector<std::string>{"h", "l", "l", "oʊ"}));
    EXPECT_EQ(model.phonemize("ab"), std::nullopt);
    EXPECT_EQ(model.phonemize(""), std::nullopt);
}

TEST_F(G2PModelTest, TiesGoToTheLowerIndex) {
    TinyG2PModel::write(folder(), TinyG2PModel::helloWorldVocab(), /*tieWithLast=*/true);
    EXPECT_EQ(G2PModel::shared().phonemize("led"), (std::vector<std::string>{"l", "ɛ", "d"}));
}

TEST_F(G2PModelTest, DecodingStopsAfterSixtyFourTokens) {
    TinyG2PModel::write(folder(), TinyG2PModel::helloWorldVocab(), false, /*neverEnd=*/true);
    const auto phonemes = G2PModel::shared().phonemize("hello");
    ASSERT_TRUE(phonemes);
    EXPECT_EQ(phonemes->size(), 64u);  // five letters, then the substitute of the end token until the cap
}

TEST_F(G2PModelTest, MissingFilesAndCI) {
    auto& model = G2PModel::shared();
    try {
        model.ensureModelsAvailable();
        FAIL() << "loaded without files";
    } catch (const G2PModel::G2PModelError& error) {
        EXPECT_EQ(error.kind(), G2PModel::G2PModelError::Kind::vocabLoadFailed);
        EXPECT_EQ(error.errorDescription(),
                  "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + (folder() / "g2p_vocab.json").string());
    }
    std::filesystem::create_directories(folder());
    std::ofstream(folder() / "g2p_vocab.json") << R"({"grapheme_to_id": {"a": "1"}, "id_to_phoneme": {}})";
    try {
        model.ensureModelsAvailable();
        FAIL() << "accepted a malformed vocabulary";
    } catch (const G2PModel::G2PModelError& error) {
        EXPECT_EQ(error.errorDescription(), "Failed to load G2P g2p_vocab.json: invalid JSON structure");
    }
    std::ofstream(folder() / "g2p_vocab.json") << TinyG2PModel::helloWorldVocab();
    try {
        model.phonemize("x");
        FAIL() << "phonemized without models";
    } catch (const G2PModel::G2PModelError& error) {
        EXPECT_EQ(error.errorDescription(), "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " +
                                                (folder() / "G2PEncoder.mlmodelc").string());
    }
    {
        ScopedEnv ci("CI", "true");
        EXPECT_EQ(model.phonemize("x"), std::nullopt);
    }
    // The next call loads again in full once the files are there.
    TinyG2PModel::write(folder(), "");
    EXPECT_EQ(model.phonemize("do"), (std::vector<std::string>{"d", "oʊ"}));
}
