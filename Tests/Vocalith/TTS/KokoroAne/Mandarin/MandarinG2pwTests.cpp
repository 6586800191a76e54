/*
 * Exercises the Mandarin polyphone pipeline piece by piece. The BERT vocabulary loader and encoder
 * turn characters into fixed-length id, mask and type arrays. The catalog maps each polyphonic
 * character to candidate bopomofo labels. The g2pW wrapper encodes a sentence, asks a model for
 * label scores at each target and keeps the best-scoring candidate. The model is a scripted or
 * hand-built function model, so each test fixes the logits and checks which label wins, how
 * malformed scores or outputs are handled, and that catalog parsing grows linearly with one
 * character's label count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "MandarinPolyphoneFixtures.hpp"
#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

using namespace vocalith;
using namespace vocalith::mandarintest;

// Token ids are zero-based line numbers. The loop checks that LF and CRLF files give identical
// tokens, so a trailing carriage return is not kept in the token text.
TEST(MandarinBertTokenizerTest, LoadsVocabularies) {
    quillet::test::TempDir dir;
    for (const char* ending : {"\n", "\r\n"}) {
        std::string text;
        for (const char* token : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "中"})
            text += std::string(token) + ending;
        // Binary mode writes the CRLF bytes unchanged, so the loader itself sees them.
        std::ofstream(dir / "vocab.txt", std::ios::binary) << text;
        const auto tokenizer = MandarinBertTokenizer::load(dir / "vocab.txt");
        EXPECT_EQ(tokenizer.padId, 0);
        EXPECT_EQ(tokenizer.unkId, 1);
        EXPECT_EQ(tokenizer.clsId, 2);
        EXPECT_EQ(tokenizer.sepId, 3);
        EXPECT_EQ(tokenizer.vocab.at("中"), 4);
        EXPECT_EQ(tokenizer.vocab.size(), 5u);
    }
    // An empty line is a token; a repeated token takes its last line.
    std::ofstream(dir / "vocab.txt", std::ios::binary) << "[PAD]\n\n[UNK]\n[CLS]\n[SEP]\n[PAD]";
    // The lines here are [PAD] 0, empty 1, [UNK] 2, [CLS] 3, [SEP] 4 and [PAD] 5. The last line
    // has no newline yet still counts, giving padId 5.
    const auto repeated = MandarinBertTokenizer::load(dir / "vocab.txt");
    EXPECT_EQ(repeated.vocab.at(""), 1);
    EXPECT_EQ(repeated.padId, 5);

    // Both [UNK] and [SEP] are absent here, and the expected message names only [SEP].
    std::ofstream(dir / "vocab.txt", std::ios::binary) << "[PAD]\n[CLS]\n";
    try {
        MandarinBertTokenizer::load(dir / "vocab.txt");
        ADD_FAILURE();
    } catch (const MandarinBertTokenizer::LoadError& error) {
        EXPECT_EQ(error.description(), "BERT vocab is missing required special token '[SEP]'");
    }
    // A zero-byte file has its own error, which carries the file's path.
    std::ofstream(dir / "vocab.txt", std::ios::binary) << "";
    try {
        MandarinBertTokenizer::load(dir / "vocab.txt");
        ADD_FAILURE();
    } catch (const MandarinBertTokenizer::LoadError& error) {
        EXPECT_EQ(error.description(), "BERT vocab at " + (dir / "vocab.txt").string() + " is empty");
    }
    // A byte that is not valid UTF-8 surfaces as filesystem_error, the same type as a missing
    // file, not as LoadError.
    std::ofstream(dir / "vocab.txt", std::ios::binary) << "[PAD]\n[UNK]\xFF\n";
    EXPECT_THROW(MandarinBertTokenizer::load(dir / "vocab.txt"), std::filesystem::filesystem_error);
    EXPECT_THROW(MandarinBertTokenizer::load(dir / "missing.txt"), std::filesystem::filesystem_error);
}

// Per these expectations the fixture vocabulary gives 银 id 4 and 行 id 5, while x is absent and
// becomes the unknown id 1. The row is [CLS], the three characters, [SEP], then padding to 8 with
// id 0 and mask 0. Each character's token position is its index plus one, because [CLS] takes
// position 0.
TEST(MandarinBertTokenizerTest, Encodes) {
    const auto tokenizer = tinyTokenizer();
    const std::vector<std::string_view> three = {"银", "行", "x"};
    const auto encoded = tokenizer.encode(three, 8);
    EXPECT_EQ(encoded.inputIds, (std::vector<int32_t>{2, 4, 5, 1, 3, 0, 0, 0}));
    EXPECT_EQ(encoded.attentionMask, (std::vector<int32_t>{1, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(encoded.tokenTypeIds, std::vector<int32_t>(8, 0));
    EXPECT_EQ(encoded.tokenPositionForChar, (std::vector<int>{1, 2, 3}));

    const std::vector<std::string_view> ten(10, "行");
    // With maxLength 8 only 8 - 2 = 6 characters fit between the markers, so four are dropped, no
    // padding is needed and the mask is all ones.
    const auto cut = tokenizer.encode(ten, 8);
    EXPECT_EQ(cut.tokenPositionForChar.size(), 6u);
    EXPECT_EQ(cut.inputIds, (std::vector<int32_t>{2, 5, 5, 5, 5, 5, 5, 3}));
    EXPECT_EQ(cut.attentionMask, std::vector<int32_t>(8, 1));
    // A length below 2 still holds the two markers.
    EXPECT_EQ(tokenizer.encode(ten, 0).inputIds, (std::vector<int32_t>{2, 3}));
}

TEST(MandarinPolyphoneCatalogTest, ParsesAndNamesFaults) {
    // The input mixes a comment line, CRLF, a stray CR before CRLF, spaces around the tab,
    // trailing spaces and a duplicate line for 长. All of these parse, and the duplicate adds no
    // second candidate.
    const MandarinPolyphoneCatalog catalog(
        "# comment\r\n长\tㄔㄤˊ\r\r\n长 \t ㄓㄤˇ  \n行\tㄏㄤˊ\n长\tㄔㄤˊ\n");
    EXPECT_EQ(catalog.chars, (std::vector<std::string>{"长", "行"}));
    // Labels come back in ascending byte order rather than file order. Candidates are indices into
    // that list: 长 reads ㄔㄤˊ then ㄓㄤˇ in the file, giving {2, 1}.
    EXPECT_EQ(catalog.labels, (std::vector<std::string>{"ㄏㄤˊ", "ㄓㄤˇ", "ㄔㄤˊ"}));
    EXPECT_EQ(*catalog.candidates("长"), (std::vector<int>{2, 1}));
    EXPECT_EQ(*catalog.candidates("行"), (std::vector<int>{0}));
    EXPECT_EQ(catalog.candidates("中"), nullptr);
    EXPECT_EQ(catalog.charIndex.at("长"), 0);
    EXPECT_EQ(catalog.charIndex.at("行"), 1);
    EXPECT_EQ(catalog.bopomofo(1), "ㄓㄤˇ");
    EXPECT_EQ(catalog.bopomofoDigitForm(1), "ㄓㄤ3");
    // Indices are checked against the label count: 3 equals it and -1 is negative, so both give
    // nullopt.
    EXPECT_EQ(catalog.bopomofo(3), std::nullopt);
    EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);

    // The second case shows the line is trimmed before the message is built, since the quoted text
    // is just 长.
    const std::pair<const char*, const char*> bad[] = {
        {"长ㄔㄤˊ\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '长ㄔㄤˊ'"},
        {"  长  \n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '长'"},
        {"长长\tㄔㄤˊ\n", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '长长'"},
    };
    for (const auto& [text, expected] : bad) {
        try {
            MandarinPolyphoneCatalog{text};
            ADD_FAILURE() << text;
        } catch (const MandarinPolyphoneCatalog::LoadError& error) {
            EXPECT_EQ(error.description(), expected);
        }
    }

    // The tone marks ˊ ˇ ˋ ˙ become 2, 3, 4 and 5 at the end, a label without a mark gains 1, and
    // an empty label stays empty.
    const std::pair<const char*, const char*> tones[] = {{"ㄔㄤˊ", "ㄔㄤ2"}, {"ㄓㄤˇ", "ㄓㄤ3"},
                                                         {"ㄏㄤˋ", "ㄏㄤ4"}, {"ㄇㄚ˙", "ㄇㄚ5"},
                                                         {"ㄇㄚ", "ㄇㄚ1"},  {"", ""}};
    for (const auto& [label, expected] : tones)
        EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(label), expected);
}

TEST(MandarinG2pwModelTest, PicksTheBestCandidate) {
    ScriptedPolyphoneModel scripted;
    // Labels: ㄏㄤˊ 0, ㄒㄧㄥˊ 1, ㄓㄤˇ 2, ㄔㄤˊ 3. 行 is read háng, 长 is a tie between its two candidates.
    const MandarinG2pwModel model(scripted.make([](int32_t id, int32_t) -> std::vector<float> {
        if (id == 5) return {3, 1, 0, 0};
        return {0, 0, 2, 2};
    }),
                                  tinyTokenizer(), tinyCatalog(), 512);
    // Target 3 (中) and targets -1, 4 and 99 (outside the four characters) produce no entry. Only 行
    // and 长 reach the model, which is why exactly two calls are counted.
    const std::vector<std::string_view> chars = {"银", "行", "长", "中"};
    const std::vector<int> targets = {1, 2, 3, -1, 4, 99};
    const auto chosen = model.disambiguate(chars, targets);
    EXPECT_EQ(chosen, (std::map<int, std::string>{{1, "ㄏㄤˊ"},
                                                  {2, "ㄔㄤˊ"}}));  // the tie keeps 长's first candidate
    EXPECT_EQ(*scripted.calls, 2);

    // An empty target list returns before any inference, leaving the call count at 2.
    EXPECT_TRUE(model.disambiguate(chars, std::vector<int>{}).empty());
    EXPECT_EQ(*scripted.calls, 2);

    // Past maxLength - 2 characters a target is never resolved.
    const std::vector<std::string_view> long_(700, "行");
    // With maxLength 512 only 510 characters are encoded, indices 0 to 509. Target 509 is still
    // scored while 600 is dropped, and this model scores label 0, ㄏㄤˊ, highest.
    const MandarinG2pwModel small(scripted.make([](int32_t, int32_t) {
        return std::vector<float>{1, 0, 0, 0};
    }),
                                  tinyTokenizer(), tinyCatalog(), 512);
    EXPECT_EQ(small.disambiguate(long_, std::vector<int>{600, 509}),
              (std::map<int, std::string>{{509, "ㄏㄤˊ"}}));
}

TEST(MandarinG2pwModelTest, HostileLogitsAndFailures) {
    const std::vector<std::string_view> chars = {"行"};
    const std::vector<int> target = {0};
    // Each call builds a fresh model with maxLength 16 whose function returns the given logits for
    // every input.
    const auto run = [&](std::vector<float> logits) {
        ScriptedPolyphoneModel scripted;
        const MandarinG2pwModel model(scripted.make([logits](int32_t, int32_t) { return logits; }),
                                      tinyTokenizer(), tinyCatalog(), 16);
        return model.disambiguate(chars, target);
    };
    // 行's candidates are ㄒㄧㄥˊ (1) then ㄏㄤˊ (0).
    EXPECT_EQ(run({NAN, 5}).at(0), "ㄒㄧㄥˊ");
    EXPECT_EQ(run({5, NAN}).at(0), "ㄏㄤˊ");
    EXPECT_EQ(run({NAN, NAN}).at(0), "ㄒㄧㄥˊ");  // nothing taken: the first candidate stands
    EXPECT_EQ(run({}).at(0), "ㄒㄧㄥˊ");          // too short to score any candidate
    // Positive infinity on label 0 beats negative infinity on label 1.
    EXPECT_EQ(run({INFINITY, -INFINITY}).at(0), "ㄏㄤˊ");

    ScriptedPolyphoneModel renamed;
    // Renaming the declared output leaves no 'logits' feature. This fails with the missingOutput
    // kind instead of falling back to the first candidate.
    renamed.outputName = "scores";
    const MandarinG2pwModel missing(renamed.make([](int32_t, int32_t) { return std::vector<float>{1}; }),
                                    tinyTokenizer(), tinyCatalog(), 16);
    try {
        missing.disambiguate(chars, target);
        ADD_FAILURE();
    } catch (const MandarinG2pwModel::InferenceError& error) {
        EXPECT_EQ(error.kind(), MandarinG2pwModel::InferenceError::Kind::missingOutput);
        EXPECT_EQ(error.description(), "g2pW model output 'logits' is missing");
    }

    ScriptedPolyphoneModel failing;
    // An exception thrown inside the model function propagates out of disambiguate.
    const MandarinG2pwModel throwing(
        failing.make([](int32_t, int32_t) -> std::vector<float> { throw std::runtime_error("boom"); }),
        tinyTokenizer(), tinyCatalog(), 16);
    EXPECT_THROW(throwing.disambiguate(chars, target), std::exception);
}

TEST(MandarinG2pwModelTest, LogitsOfAnyShapeAndTypeOrNoArray) {
    const std::vector<std::string_view> chars = {"行"};
    const std::vector<int> target = {0};
    // 行's candidates are ㄒㄧㄥˊ (1) then ㄏㄤˊ (0); the scores favour ㄏㄤˊ.
    const auto model = [](ml::Shape shape, ml::DataType type, bool array) {
        ml::ModelDescription description;
        description.inputs = {anyShape("input_ids", 2, ml::DataType::int32),
                              anyShape("attention_mask", 2, ml::DataType::int32),
                              anyShape("token_type_ids", 2, ml::DataType::int32),
                              anyShape("target_position", 1, ml::DataType::int32)};
        description.outputs = {anyShape("logits", shape.size(), type)};
        return ml::FunctionModel::make(
            description, [shape, array](const ml::FeatureProvider&, ml::ModelState*) {
                if (!array) return ml::FeatureProvider{{"logits", ml::FeatureValue::string("ㄏㄤˊ")}};
                ml::MultiArray out(shape, ml::DataType::float32);
                for (int64_t i = 0; i < out.count(); ++i) out.setValue(i, i == 0 ? 7.0 : -1.0);
                return ml::FeatureProvider{{"logits", out}};
            });
    };
    for (ml::DataType type :
         {ml::DataType::float32, ml::DataType::float16, ml::DataType::float64, ml::DataType::int32})
        for (const ml::Shape& shape : {ml::Shape{4}, ml::Shape{1, 4}, ml::Shape{2, 1, 2}}) {
            const MandarinG2pwModel g2pw(model(shape, type, true), tinyTokenizer(), tinyCatalog(), 16);
            EXPECT_EQ(g2pw.disambiguate(chars, target), (std::map<int, std::string>{{0, "ㄏㄤˊ"}}));
        }
    // A non-array feature under the right name is reported with the same missing-output message as
    // an absent one.
    const MandarinG2pwModel text(model({4}, ml::DataType::float32, false), tinyTokenizer(), tinyCatalog(),
                                 16);
    try {
        text.disambiguate(chars, target);
        ADD_FAILURE();
    } catch (const MandarinG2pwModel::InferenceError& error) {
        EXPECT_EQ(error.description(), "g2pW model output 'logits' is missing");
    }
}

TEST(MandarinPolyphoneCatalogTest, ManyLabelsForOneCharacterStayLinear) {
    // Repeats used to be found by searching the character's list once per line, quadratic in the
    // length of a character's list: 300,000 labels for one character took over half a minute. The
    // same lines spread over many characters are the measure (a ratio keeps the test apart from the
    // speed of the build and the machine; the best of three runs keeps it apart from the load).
    constexpr int lines = 80000;
    // Builds `lines` entries with perCharacter consecutive lines per character, starting at U+4E00
    // (一), each with a distinct label. It then repeats 一's label L7. The checks confirm each label
    // is kept once, ceil(lines / perCharacter) characters exist and the repeat is not added as a
    // candidate.
    const auto seconds = [](int perCharacter) {
        std::string text;
        for (int i = 0; i < lines; ++i)
            text += TtsText::utf8(static_cast<char32_t>(0x4E00 + i / perCharacter)) + "\tL" +
                    std::to_string(i) + "\n";
        text += "一\tL7\n";  // a repeat
        const auto start = quillet::test::threadProcessorSeconds();
        const MandarinPolyphoneCatalog catalog(text);
        const double elapsed = quillet::test::threadProcessorSeconds() - start;
        EXPECT_EQ(catalog.labels.size(), static_cast<size_t>(lines));
        // With perCharacter 10 this is 80000 / 10 = 8000 characters; with perCharacter equal to
        // lines it is 1.
        EXPECT_EQ(catalog.chars.size(), static_cast<size_t>((lines + perCharacter - 1) / perCharacter));
        EXPECT_EQ(catalog.candidates("一")->size(), static_cast<size_t>(perCharacter));
        return elapsed;
    };
    // Each side keeps its fastest of three runs.
    double spread = 1e9, one = 1e9;
    for (int run = 0; run < 3; ++run) {
        spread = std::min(spread, seconds(10));
        one = std::min(one, seconds(lines));
    }
    // 80,000 labels on one character must parse in under five times the time of the same count
    // spread ten per character.
    EXPECT_LT(one, 5 * spread) << spread << " s spread, " << one << " s for one character";
}
