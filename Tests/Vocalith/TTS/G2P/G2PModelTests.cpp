#include <gtest/gtest.h>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/G2P/TinyG2PModel.hpp"

using namespace vocalith;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TinyG2PModel;

// Each test loads a model of its own: the shared one keeps the first models it loads.
class G2PModelTest : public ::testing::Test {
  protected:
    std::filesystem::path folder() const { return home.path() / ".cache" / "vocalith" / "Models" / "kokoro"; }
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path().string()};
    ScopedEnv ciEnv{"CI", std::nullopt};
    G2PModel model;
};

TEST_F(G2PModelTest, DecodesThroughTheVocabulary) {
    TinyG2PModel::write(folder(), TinyG2PModel::helloWorldVocab());
    // Default special ids 1, 2, 3; the two-character key "ab" is ignored; "010" is id 10.
    EXPECT_EQ(model.phonemize("world"), (std::vector<std::string>{"w", "oʊ", "ɹ", "l", "d"}));
    // An unknown character feeds the unknown id, which never reaches the output.
    EXPECT_EQ(model.phonemize("hEllo"), (std::vector<std::string>{"h", "l", "l", "oʊ"}));
    EXPECT_EQ(model.phonemize("ab"), std::nullopt);
    EXPECT_EQ(model.phonemize(""), std::nullopt);
}

TEST_F(G2PModelTest, TiesGoToTheLowerIndex) {
    TinyG2PModel::write(folder(), TinyG2PModel::helloWorldVocab(), /*tieWithLast=*/true);
    EXPECT_EQ(model.phonemize("led"), (std::vector<std::string>{"l", "ɛ", "d"}));
}

TEST_F(G2PModelTest, DecodingStopsAfterSixtyFourTokens) {
    TinyG2PModel::write(folder(), TinyG2PModel::helloWorldVocab(), false, /*neverEnd=*/true);
    const auto phonemes = model.phonemize("hello");
    ASSERT_TRUE(phonemes);
    EXPECT_EQ(phonemes->size(), 64u);  // five letters, then the substitute of the end token until the cap
}

TEST_F(G2PModelTest, MissingFilesAndCI) {
    try {
        model.ensureModelsAvailable();
        FAIL() << "loaded without files";
    } catch (const G2PModel::G2PModelError& error) {
        EXPECT_EQ(error.kind(), G2PModel::G2PModelError::Kind::vocabLoadFailed);
        EXPECT_EQ(error.errorDescription(),
                  "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                      (folder() / "g2p_vocab.json").string());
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
        EXPECT_EQ(error.errorDescription(), "Failed to load G2P model: G2PEncoder.mlmodelc not found at " +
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

// Decoders whose outputs a real model would never give: each is refused or ends decoding, never read
// out of bounds.
class G2PHostileDecoderTest : public G2PModelTest {
  protected:
    void writeDecoder(const std::string& body,
                      platform::ml::DataType logitsType = platform::ml::DataType::float32,
                      int logitsRank = 3) {
        namespace ml = platform::ml;
        TinyG2PModel::write(folder(), TinyG2PModel::helloWorldVocab());
        ml::ModelDescription decoder;
        decoder.inputs = {TinyG2PModel::feature("decoder_input_ids", ml::DataType::int32, 2),
                          TinyG2PModel::feature("encoder_hidden_states", ml::DataType::float32, 3),
                          TinyG2PModel::feature("position_ids", ml::DataType::int32, 2),
                          TinyG2PModel::feature("causal_mask", ml::DataType::float32, 3)};
        decoder.outputs = {TinyG2PModel::feature("logits", logitsType, logitsRank)};
        std::filesystem::remove_all(folder() / "G2PDecoder.mlmodelc");
        ml::BundleBuilder::write(folder() / "G2PDecoder.mlmodelc",
                                 "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                                 "    n = inputs[\"decoder_input_ids\"].size(1)\n" +
                                     body,
                                 decoder);
    }
    void expectDecoderFailure() {
        try {
            model.phonemize("hello");
            FAIL() << "accepted the decoder's output";
        } catch (const G2PModel::G2PModelError& error) {
            EXPECT_EQ(error.kind(), G2PModel::G2PModelError::Kind::decoderPredictionFailed);
        }
    }
};

TEST_F(G2PHostileDecoderTest, OneRowOnlyWhereSeveralAreRead) {
    writeDecoder(
        "    logits = torch.zeros([1, 1, 16])\n    logits[0, 0, 6] = 1.0\n    return {\"logits\": logits}\n");
    expectDecoderFailure();
}

TEST_F(G2PHostileDecoderTest, LogitsOfRankTwo) {
    writeDecoder("    return {\"logits\": torch.zeros([n, 16])}\n", platform::ml::DataType::float32, 2);
    expectDecoderFailure();
}

TEST_F(G2PHostileDecoderTest, NoLogits) {
    writeDecoder("    return {\"scores\": torch.zeros([1, n, 16])}\n");
    expectDecoderFailure();
}

TEST_F(G2PHostileDecoderTest, NaNAndInfiniteLogitsNeverWin) {
    // Every step: NaN everywhere but +inf at 6 ("l") on the first step, then all NaN: one phoneme. The NaN
    // is made as the decoder runs (0 / 0): a NaN written in its code is refused when it loads.
    writeDecoder(
        "    logits = torch.zeros([1, n, 16]) / 0.0\n"
        "    if n == 1:\n        logits[0, 0, 6] = float('inf')\n"
        "    return {\"logits\": logits}\n");
    EXPECT_EQ(model.phonemize("hello"), (std::vector<std::string>{"l"}));
}

// A step with no winner (every logit NaN) takes token 0, as the multilingual model does, and decoding
// goes on: the token is dropped from the output, the steps after it still count.
TEST_F(G2PHostileDecoderTest, AStepWithoutAWinnerTakesTokenZero) {
    writeDecoder(
        "    logits = torch.zeros([1, n, 16]) / 0.0\n"
        "    if n == 1 or n == 3:\n        logits[0, n - 1, 6] = 1.0\n"
        "    if n >= 4:\n        logits[0, n - 1, 2] = 1.0\n"
        "    return {\"logits\": logits}\n");
    EXPECT_EQ(model.phonemize("hello"), (std::vector<std::string>{"l", "l"}));
}

TEST_F(G2PHostileDecoderTest, IntegerLogits) {
    writeDecoder(
        "    logits = torch.zeros([1, n, 16])\n"
        "    if n < 3:\n        logits[0, n - 1, 7] = 5.0\n    else:\n        logits[0, n - 1, 2] = 5.0\n"
        "    return {\"logits\": logits.int()}\n",
        platform::ml::DataType::int32);
    EXPECT_EQ(model.phonemize("hello"), (std::vector<std::string>{"oʊ", "oʊ"}));
}

TEST_F(G2PModelTest, LoadsFromAnEnginesOwnModelsFolder) {
    // An engine with a custom models folder fetches the files there; the default folder stays empty.
    const std::filesystem::path custom = home.path() / "custom" / "kokoro";
    TinyG2PModel::write(custom, TinyG2PModel::helloWorldVocab());
    model.ensureModelsAvailable(custom);
    EXPECT_FALSE(std::filesystem::exists(folder()));
    EXPECT_EQ(model.phonemize("world"), (std::vector<std::string>{"w", "oʊ", "ɹ", "l", "d"}));
}
