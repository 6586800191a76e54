/*
 * Checks how NeuTtsPrompt turns text, a speaker reference and an emotion into token ids, using a
 * BPE tokenizer written into a temporary folder. It also checks what NeuTtsPrompt refuses and how
 * it reads codes back out of model output. Each fixture test builds a tokenizer from
 * tokenizerJson, sometimes edited first. It then compares buildIds against an expected sequence
 * assembled with concat from specials, text bytes and speech ids. Errors are matched on both kind
 * and description, so the message texts are pinned down here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NeuTtsFixtures.hpp"
#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"

namespace vocalith {
namespace {

using namespace neuttstest;
using json = nlohmann::json;
using Prompt = NeuTtsPrompt;
using PromptError = NeuTtsPrompt::PromptError;

// Joins the given id lists end to end in the order given, so an expected prompt can be written
// section by section; an empty part adds nothing.
std::vector<int64_t> concat(std::initializer_list<std::vector<int64_t>> parts) {
    std::vector<int64_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Each test gets its own temporary folder; make writes the given tokenizer JSON there and loads a
// tokenizer from that file, so JSON edits reach only the test that made them.
class NeuTtsPromptTest : public ::testing::Test {
  protected:
    NeuTtsBpeTokenizer make(const json& file = tokenizerJson()) {
        return NeuTtsBpeTokenizer(writeTokenizer(dir.path(), file));
    }

    quillet::test::TempDir dir{"neutts-prompt"};
};

// Expected layout: TEXT_START, the reference text, a space and the new text as bytes, then
// TEXT_END and GENERATION_START, then the reference codes as speech ids; a non-neutral emotion's
// tag takes the place of the space.
TEST_F(NeuTtsPromptTest, LaysOutTextReferenceAndEmotion) {
    const NeuTtsBpeTokenizer tokenizer = make();
    const Prompt::SpeakerReference reference{{5, 0, 65535}, "Hi."};
    // Each code maps to kSpeechBase plus the code, so code 0 is kSpeechBase itself and the highest
    // code 65535 is kSpeechBase + 65535.
    const std::vector<int64_t> speech{kSpeechBase + 5, kSpeechBase, kSpeechBase + 65535};

    EXPECT_EQ(Prompt::buildIds(tokenizer, "Bye.", reference, "neutral"),
              concat({{kTextStart}, bytes("Hi. Bye."), {kTextEnd, kGenerationStart}, speech}));
    EXPECT_EQ(
        Prompt::buildIds(tokenizer, "Bye.", reference, "sad"),
        concat({{kTextStart}, bytes("Hi."), {kSad}, bytes("Bye."), {kTextEnd, kGenerationStart}, speech}));
    // An empty text still leaves the reference part.
    EXPECT_EQ(Prompt::buildIds(tokenizer, "", {{}, "A"}, "neutral"),
              concat({{kTextStart}, bytes("A "), {kTextEnd, kGenerationStart}}));

    // Curly quotes straightened, then compatibility forms (full-width A, the fi ligature); nothing else.
    EXPECT_EQ(Prompt::normalize("\u201C\uFF21\uFB01\u2019s\u201D \u2018x\u2019  "), "\"Afi's\" 'x'  ");
    // Both the reference text and the new text are normalized before they are joined: the
    // reference's curly double quotes become straight, and the text's full-width A becomes A
    // inside straight single quotes.
    EXPECT_EQ(Prompt::buildIds(tokenizer, "\u2018\uFF21\u2019", {{}, "\u201Cq\u201D"}, "neutral"),
              concat({{kTextStart}, bytes("\"q\" 'A'"), {kTextEnd, kGenerationStart}}));
}

// speech_0 keeps its added-token id kSpeechBase despite the conflicting vocab entry 7, while HAPPY
// resolves to its vocab id 8 and is then used as the emotion tag.
TEST_F(NeuTtsPromptTest, AddedTokensWinOverTheVocabulary) {
    json file = tokenizerJson();
    file["model"]["vocab"]["<|speech_0|>"] = 7;
    file["model"]["vocab"]["<|HAPPY|>"] = 8;
    const NeuTtsBpeTokenizer tokenizer = make(file);
    EXPECT_EQ(Prompt::special(tokenizer, "<|speech_0|>"), kSpeechBase);
    EXPECT_EQ(Prompt::special(tokenizer, "<|HAPPY|>"), 8);
    // With empty reference text and empty text, only the tag sits between the text markers, and
    // code 1 becomes kSpeechBase + 1.
    EXPECT_EQ(Prompt::buildIds(tokenizer, "", {{1}, ""}, "happy"),
              concat({{kTextStart}, {8}, {kTextEnd, kGenerationStart, kSpeechBase + 1}}));
}

// The window is 768 ids. The three specials plus the two bytes of "a " take five, so 763 codes
// fill it exactly, and one more code makes 769, which is refused.
TEST_F(NeuTtsPromptTest, CountsTheReferenceInTheWindow) {
    const NeuTtsBpeTokenizer tokenizer = make();
    // Three specials and "a " leave 763 places for codes.
    Prompt::SpeakerReference reference{std::vector<int64_t>(763, 1), "a"};
    EXPECT_EQ(Prompt::buildIds(tokenizer, "", reference, "neutral").size(), 768u);
    reference.codes.push_back(1);
    EXPECT_EQ(errorText<PromptError>([&] { Prompt::buildIds(tokenizer, "", reference, "neutral"); }),
              "Prompt is 769 tokens; prefill window is 768. Use shorter text.");
}

// A text that cannot fit is refused from its length, before a megabyte of it goes through the merges.
TEST_F(NeuTtsPromptTest, ATextFarTooLongIsRefusedBeforeEncoding) {
    const NeuTtsBpeTokenizer tokenizer = make();
    // Processor time is read before the call and again after the catch; the whole refusal must
    // take under one second.
    const auto start = quillet::test::threadProcessorSeconds();
    try {
        // One mebibyte of 'a' with a one-code reference; reaching the next line means a prompt was
        // built, which fails the test.
        Prompt::buildIds(tokenizer, std::string(1 << 20, 'a'), {{1}, "a"}, "neutral");
        ADD_FAILURE() << "a megabyte of text was laid out";
    } catch (const PromptError& error) {
        EXPECT_EQ(error.kind(), PromptError::Kind::promptTooLong);
        // What was measured: the least count its bytes could tokenize to, not a count of tokens.
        EXPECT_THAT(std::string(error.what()), ::testing::StartsWith("Prompt is at least ")) << error.what();
    }
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 1.0);
}

// Each case calls buildIds with text "b" and must throw a PromptError with the listed kind and
// description.
TEST_F(NeuTtsPromptTest, RefusesWhatItCannotLayOut) {
    const NeuTtsBpeTokenizer tokenizer = make();
    json noStart = tokenizerJson();
    // Drops the first added token; the neutral case below shows that this leaves TEXT_PROMPT_START
    // unresolvable.
    noStart["added_tokens"].erase(0);
    const NeuTtsBpeTokenizer withoutStart = make(noStart);
    // Emotion names are matched exactly against this lowercase list, so 'Neutral' and 'HAPPY' are
    // both unknown.
    const std::string emotions = "Available: angry, disgusted, fearful, happy, neutral, sad, surprised";
    const struct {
        const NeuTtsBpeTokenizer* tokenizer;
        Prompt::SpeakerReference reference;
        std::string emotion;
        PromptError::Kind kind;
        std::string message;
    } cases[] = {
        {&tokenizer,
         {{1}, "a"},
         "Neutral",
         PromptError::Kind::unknownEmotion,
         "Unknown emotion 'Neutral'. " + emotions},
        {&tokenizer,
         {{1}, "a"},
         "HAPPY",
         PromptError::Kind::unknownEmotion,
         "Unknown emotion 'HAPPY'. " + emotions},
        // The emotion's tag is looked up before the prompt's own specials.
        {&withoutStart,
         {{1}, "a"},
         "angry",
         PromptError::Kind::missingSpecialToken,
         "Special token <|ANGRY|> missing from tokenizer vocabulary"},
        {&withoutStart,
         {{1}, "a"},
         "neutral",
         PromptError::Kind::missingSpecialToken,
         "Special token <|TEXT_PROMPT_START|> missing from tokenizer vocabulary"},
        // A downloaded reference whose codes leave the codebook would feed the model text tokens.
        {&tokenizer,
         {{1, 65536}, "a"},
         "neutral",
         PromptError::Kind::malformedReference,
         "Speaker reference is malformed: code 65536 outside 0..<65536"},
        {&tokenizer,
         {{-1}, "a"},
         "neutral",
         PromptError::Kind::malformedReference,
         "Speaker reference is malformed: code -1 outside 0..<65536"},
    };
    for (const auto& c : cases) {
        try {
            Prompt::buildIds(*c.tokenizer, "b", c.reference, c.emotion);
            ADD_FAILURE() << c.message;
        } catch (const PromptError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.message);
        }
    }
    // unknownSpeaker is built directly here; its description lists the available speakers after
    // the quoted name.
    EXPECT_EQ(PromptError::unknownSpeaker("Alder").description(),
              "Unknown speaker 'Alder'. Available: alder, briar, cove, fern");
}

TEST_F(NeuTtsPromptTest, ExtractsCodesInsideTheCodebook) {
    const NeuTtsBpeTokenizer tokenizer = make();
    const int64_t b = kSpeechBase;
    // Only ids from kSpeechBase to kSpeechBase + 65535 are kept, with the base subtracted. b - 1,
    // the end token and b + 65536 are skipped without stopping the scan, leaving 5, 65535 and 0.
    EXPECT_EQ(Prompt::extractCodes(tokenizer, {b + 5, b - 1, kGenerationEnd, b + 65535, b + 65536, b}),
              (std::vector<int64_t>{5, 65535, 0}));
    json noSpeech = tokenizerJson();
    // Erasing the added token at index 5 leaves <|speech_0|> unresolvable, and extractCodes must
    // report this even for a single id.
    noSpeech["added_tokens"].erase(5);
    EXPECT_EQ(errorText<PromptError>([&] { Prompt::extractCodes(make(noSpeech), {b}); }),
              "Special token <|speech_0|> missing from tokenizer vocabulary");
}

TEST(NeuTtsSpeakerReferenceTest, DecodesOnlyWellFormedFiles) {
    // decode reads text and codes and ignores other keys such as x; encoding and decoding again
    // must give back the same codes.
    const Prompt::SpeakerReference reference =
        Prompt::SpeakerReference::decode(R"({"text": "Hi", "codes": [3, 0], "x": 1})");
    EXPECT_EQ(reference.codes, (std::vector<int64_t>{3, 0}));
    EXPECT_EQ(reference.text, "Hi");
    EXPECT_EQ(Prompt::SpeakerReference::decode(reference.encode()).codes, reference.codes);

    // Each malformed file must raise a PromptError with this exact description. A fractional code
    // and a code beyond int64's range are both rejected as non-integers.
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {R"([])", "Speaker reference is malformed: not an object"},
        {R"({"text": "Hi"})", "Speaker reference is malformed: missing codes"},
        {R"({"codes": []})", "Speaker reference is malformed: missing text"},
        {R"({"codes": [1.5], "text": ""})", "Speaker reference is malformed: code 1.5 is not an integer"},
        {R"({"codes": [18446744073709551615], "text": ""})",
         "Speaker reference is malformed: code 18446744073709551615 is not an integer"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorText<PromptError>([&] { Prompt::SpeakerReference::decode(c.file); }), c.message)
            << c.file;
    // Input that is not JSON at all surfaces as nlohmann's parse_error rather than as a
    // PromptError.
    EXPECT_THROW(Prompt::SpeakerReference::decode("{"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace vocalith
