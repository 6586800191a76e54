/*
 * Tests MultilingualG2PModel against small scripted encoder and decoder bundles written into a
 * temporary HOME, plus the table that maps language codes and Kokoro voice names to languages. The
 * encoder passes each input id through as a one-wide float hidden state, and each decoder script
 * builds its logits from those ids, so a test sets which id wins every step. The model runs its
 * own loop over the decoder and turns the winning byte ids into characters. The tests check what
 * it returns or throws for byte echoes, cut characters, endless output, NaN or infinite logits,
 * malformed outputs, missing files and concurrent callers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/G2P/MultilingualG2PModel.hpp"
#include "Vocalith/TTS/G2P/TinyG2PModel.hpp"

using namespace vocalith;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TinyG2PModel;

namespace {

enum class Decoder { echo, dropLastByte, neverEnd, nanFirst };

// The pair with the given encoder output name and decoder body (the lines after `def forward`).
void writeBundles(const std::filesystem::path& folder, const std::string& encoderOutput,
                  const std::string& decoderBody) {
    namespace ml = platform::ml;
    // Every feature from TinyG2PModel::feature has each dimension shaped 1, with the first fixed
    // at 1 and the others open-ended, so lengths may vary. The encoder script returns input_ids
    // cast to float with a trailing axis, so position k of the hidden state holds the k-th input
    // id.
    ml::ModelDescription encoder;
    encoder.inputs = {TinyG2PModel::feature("input_ids", ml::DataType::int32, 2),
                      TinyG2PModel::feature("attention_mask", ml::DataType::int32, 2)};
    encoder.outputs = {TinyG2PModel::feature(encoderOutput, ml::DataType::float32, 3)};
    ml::BundleBuilder::write(folder / "MultilingualG2PEncoder.mlmodelc",
                             "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                             "    return {\"" +
                                 encoderOutput + "\": inputs[\"input_ids\"].float().unsqueeze(2)}\n",
                             encoder);
    ml::ModelDescription decoder;
    decoder.inputs = {TinyG2PModel::feature("decoder_input_ids", ml::DataType::int32, 2),
                      TinyG2PModel::feature("encoder_hidden_states", ml::DataType::float32, 3),
                      TinyG2PModel::feature("encoder_attention_mask", ml::DataType::int32, 2)};
    decoder.outputs = {TinyG2PModel::feature("logits", ml::DataType::float32, 3)};
    ml::BundleBuilder::write(
        folder / "MultilingualG2PDecoder.mlmodelc",
        "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n" + decoderBody, decoder);
}

// A byte-level pair whose decoder echoes the word's bytes (what follows the tag's ": "), then the end
// token; the variants cut the echo one byte short, never end, or put a NaN at index 0 of every row.
void writeModels(const std::filesystem::path& folder, Decoder mode) {
    // The script starts echoing just after the first position whose id is 35. With no such
    // position, start stays at length and row 0 already carries the fallback. Row j marks id
    // enc[start + j], so only the length n of decoder_input_ids matters, not its contents. For
    // example, with echo and three ids after the marker, rows 0 to 2 carry those ids and row 3
    // carries 1. dropLastByte stops one position early, so the final id is never echoed; neverEnd
    // uses 100 as the fallback instead of 1.
    writeBundles(
        folder, "last_hidden_state",
        "    ids = inputs[\"decoder_input_ids\"]\n"
        "    enc = inputs[\"encoder_hidden_states\"]\n"
        "    n = ids.size(1)\n"
        "    length = enc.size(1)\n"
        "    start = length\n"
        "    for k in range(length):\n"
        "        if start == length and int(enc[0, k, 0].item()) == 35:\n"
        "            start = k + 1\n"
        "    logits = torch.zeros([1, n, 262])\n"
        "    for j in range(n):\n"
        "        p = start + j\n"
        "        t = " +
            std::string(mode == Decoder::neverEnd ? "100" : "1") +
            "\n"
            "        if p < length" +
            std::string(mode == Decoder::dropLastByte ? " - 1" : "") +
            ":\n"
            "            t = int(enc[0, p, 0].item())\n"
            "        logits[0, j, t] = 1.0\n" +
            std::string(mode == Decoder::nanFirst ? "        logits[0, j, 0] = torch.zeros([]) / 0.0\n"
                                                  : "") +
            "    return {\"logits\": logits}\n");
}

// A decoder whose logits are `logits`, an expression over n, the decoder's length.
void writeModelsWithLogits(const std::filesystem::path& folder, const std::string& logits,
                           const std::string& encoderOutput = "last_hidden_state") {
    writeBundles(folder, encoderOutput,
                 "    n = inputs[\"decoder_input_ids\"].size(1)\n"
                 "    return {\"logits\": " +
                     logits + "}\n");
}

using Chars = std::vector<std::string>;

}  // namespace

// Raw values must match exactly, so "por" alone is no language. Voices starting "ff_" or "fm_"
// give French and "zm_" gives Mandarin, while an uppercase prefix, a single letter, an empty name
// or an unknown prefix give nullopt.
TEST(MultilingualG2PLanguageTest, CodesAndVoices) {
    EXPECT_EQ(MultilingualG2PLanguage::allCases().size(), 9u);
    EXPECT_EQ(MultilingualG2PLanguage::french().prefix(), "<fra>: ");
    EXPECT_EQ(MultilingualG2PLanguage::fromRawValue("por-bz"),
              MultilingualG2PLanguage::brazilianPortuguese());
    EXPECT_EQ(MultilingualG2PLanguage::fromRawValue("por"), std::nullopt);
    EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice("ff_siwis"), MultilingualG2PLanguage::french());
    EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice("fm_x"), MultilingualG2PLanguage::french());
    EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice("zm_009"), MultilingualG2PLanguage::mandarinChinese());
    for (const char* voice : {"FF_siwis", "f", "", "xx_a"})
        EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice(voice), std::nullopt) << voice;
}

// Each test loads a model of its own: the shared one keeps the first models it loads.
class MultilingualG2PModelTest : public ::testing::Test {
  protected:
    std::filesystem::path folder() const { return home.path() / ".cache" / "vocalith" / "Models" / "kokoro"; }
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path().string()};
    // With CI cleared, a missing model throws. model is declared after both overrides, so it is
    // built with HOME already pointing at the temp dir.
    ScopedEnv ciEnv{"CI", std::nullopt};
    MultilingualG2PModel model;
};

// Outputs are whole characters: in "ʁɛ̃ été" the space is dropped and the combining tilde stays
// with ɛ, giving five elements.
TEST_F(MultilingualG2PModelTest, DecodesBytesIntoCharacters) {
    writeModels(folder(), Decoder::echo);
    // Accented letters travel as their UTF-8 bytes and come back whole.
    EXPECT_EQ(model.phonemize("ʁɛ̃ été", MultilingualG2PLanguage::french()), (Chars{"ʁ", "ɛ̃", "é", "t", "é"}));
    // Tab and space vanish, but a newline is kept as its own element; a word of only spaces gives
    // an empty list, not nullopt.
    EXPECT_EQ(model.phonemize("a\tb\nc", MultilingualG2PLanguage::spanish()), (Chars{"a", "b", "\n", "c"}));
    EXPECT_EQ(model.phonemize("  ", MultilingualG2PLanguage::french()), Chars{});
    // The first prediction is the end token.
    EXPECT_EQ(model.phonemize("", MultilingualG2PLanguage::french()), std::nullopt);
}

TEST_F(MultilingualG2PModelTest, ACutMultiByteCharacterGivesNothing) {
    writeModels(folder(), Decoder::dropLastByte);
    // é is two UTF-8 bytes, so losing the last leaves a lone lead byte, and the whole result
    // becomes nullopt rather than a partial list. For "ab" only "b" is lost.
    EXPECT_EQ(model.phonemize("aé", MultilingualG2PLanguage::french()), std::nullopt);
    EXPECT_EQ(model.phonemize("ab", MultilingualG2PLanguage::french()), Chars{"a"});
}

TEST_F(MultilingualG2PModelTest, DecodingStopsAfter128Tokens) {
    // No row ever carries the end token 1 here, so only the model's cap stops decoding.
    writeModels(folder(), Decoder::neverEnd);
    const auto phonemes = model.phonemize("ab", MultilingualG2PLanguage::french());
    ASSERT_TRUE(phonemes);
    EXPECT_EQ(phonemes->size(), 128u);  // the two letters, then id 100 ("a") until the cap
}

TEST_F(MultilingualG2PModelTest, ANaNNeverWins) {
    writeModels(folder(), Decoder::nanFirst);
    // Column 0 of every row is NaN, yet the echoed id holding 1.0 is picked at each step.
    EXPECT_EQ(model.phonemize("ok", MultilingualG2PLanguage::french()), (Chars{"o", "k"}));
}

TEST_F(MultilingualG2PModelTest, MissingModelsAndCI) {
    try {
        // The encoder bundle is checked first, and its full path under folder() appears in the
        // message.
        model.ensureModelsAvailable();
        FAIL() << "loaded without files";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(error.kind(), MultilingualG2PError::Kind::modelLoadFailed);
        EXPECT_EQ(error.errorDescription(),
                  "Failed to load multilingual G2P model: MultilingualG2PEncoder.mlmodelc not found at " +
                      (folder() / "MultilingualG2PEncoder.mlmodelc").string());
    }
    EXPECT_THROW(model.phonemize("x", MultilingualG2PLanguage::french()), MultilingualG2PError);
    {
        // Under CI the same missing files give nullopt instead of an error; the override ends with
        // this block.
        ScopedEnv ci("CI", "1");
        EXPECT_EQ(model.phonemize("x", MultilingualG2PLanguage::french()), std::nullopt);
    }
    // A later call loads again in full.
    writeModels(folder(), Decoder::echo);
    EXPECT_EQ(model.phonemize("x", MultilingualG2PLanguage::french()), Chars{"x"});
}

TEST_F(MultilingualG2PModelTest, OutputsOfTheWrongShape) {
    // Logits with one row whatever the decoder's length: the second step has no row to read.
    writeModelsWithLogits(folder(), "torch.zeros([1, 1, 262]).index_fill(2, torch.tensor([100]), 1.0)");
    try {
        model.phonemize("ab", MultilingualG2PLanguage::french());
        FAIL() << "read a row the logits lack";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(error.kind(), MultilingualG2PError::Kind::decoderPredictionFailed);
    }
}

TEST_F(MultilingualG2PModelTest, OutputsOfTheWrongRank) {
    writeModelsWithLogits(folder(), "torch.ones([n, 262])");
    EXPECT_THROW(model.phonemize("ab", MultilingualG2PLanguage::french()), MultilingualG2PError);
}

TEST_F(MultilingualG2PModelTest, AllNaNOrInfiniteLogits) {
    // Every row NaN but an infinite byte id: the infinity wins, the NaNs never do. The NaN is made as the
    // decoder runs (0 / 0): a NaN written in its code is refused when it loads.
    writeModelsWithLogits(
        folder(), "(torch.zeros([1, n, 262]) / 0.0).index_fill(2, torch.tensor([100]), float('inf'))");
    // Column 100 is infinite in every row and the end token never wins, so decoding again runs to
    // the 128 cap.
    const auto phonemes = model.phonemize("ab", MultilingualG2PLanguage::french());
    ASSERT_TRUE(phonemes);
    EXPECT_EQ(phonemes->size(), 128u);
}

TEST_F(MultilingualG2PModelTest, AnEncoderWithoutItsOutput) {
    // The encoder names its output "hidden", so the model finds no last_hidden_state and reports
    // encoderPredictionFailed.
    writeModelsWithLogits(folder(), "torch.zeros([1, n, 262])", "hidden");
    try {
        model.phonemize("ab", MultilingualG2PLanguage::french());
        FAIL() << "decoded without the encoder's output";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(error.kind(), MultilingualG2PError::Kind::encoderPredictionFailed);
    }
}

TEST_F(MultilingualG2PModelTest, ConcurrentCallersEachGetTheirOwnWord) {
    writeModels(folder(), Decoder::echo);
    const std::vector<std::string> words = {"chat", "été", "ʁɛ̃", "oiseau"};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Eight threads make five calls each, offset by thread index, so different words run at once
    // on the shared model. Each joined result must rebuild its own word exactly; a nullopt joins
    // to an empty string and counts as wrong.
    for (size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k) {
                const std::string& word = words[(t + static_cast<size_t>(k)) % words.size()];
                const auto phonemes = model.phonemize(word, MultilingualG2PLanguage::french());
                std::string joined;
                if (phonemes)
                    for (const auto& c : *phonemes) joined += c;
                if (joined != word) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
