#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoder.hpp"

using namespace vocalith;

namespace {

constexpr float kNo = -std::numeric_limits<float>::infinity();
const float kLow = std::log(0.01f);
using Frames = std::vector<std::vector<float>>;

// Ids: 0 blank, 1 "▁a", 2 "b", 3 "▁c".
const CtcVocabulary kVocabulary = {{1, "\u2581a"}, {2, "b"}, {3, "\u2581c"}};

// One frame whose best id is `id` (log-probability ln 0.9), the rest sharing what is left.
std::vector<float> frameFor(int64_t id, size_t size = 4) {
    std::vector<float> frame(size, std::log(0.1f / static_cast<float>(size - 1)));
    frame[static_cast<size_t>(id)] = std::log(0.9f);
    return frame;
}

}  // namespace

TEST(CtcDecoderTests, TokenIdsBecomeTrimmedWords) {
    const CtcVocabulary vocabulary = {{0, "\u2581hel"}, {1, "lo"}, {2, "\u2581world"}, {3, "\u2581"}};
    EXPECT_EQ(decodeCtcTokenIds({0, 1, 2}, vocabulary), "hello world");
    EXPECT_EQ(decodeCtcTokenIds({0, 42, 1, 3, 3, 2, 3}, vocabulary), "hello   world");
    EXPECT_EQ(decodeCtcTokenIds({}, vocabulary), "");
    EXPECT_EQ(decodeCtcTokenIds({4}, {{4, "\u00A0x\t\n"}}), "x\t\n");
}

TEST(CtcDecoderTests, GreedyCollapsesRepeatsButNotAcrossBlanks) {
    const std::vector<std::vector<float>> repeatedAroundBlank = {frameFor(2), frameFor(2), frameFor(0),
                                                                 frameFor(2)};
    EXPECT_EQ(ctcGreedyDecode(repeatedAroundBlank, {{2, "x"}}, 0), "xx");
    EXPECT_EQ(ctcGreedyDecode(Frames{frameFor(2), {}, frameFor(2), frameFor(2)}, {{2, "x"}}, 0), "x");
    // A blank id outside the frames never hides a frame's best id.
    EXPECT_EQ(ctcGreedyDecode(Frames{frameFor(0), frameFor(2)}, {{0, "y"}, {2, "x"}}, 99), "yx");
    // Nor does a NaN in the first entry.
    std::vector<float> corrupt = frameFor(2);
    corrupt[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(ctcGreedyDecode(Frames{corrupt}, {{0, "y"}, {2, "x"}}, 1), "x");
}

TEST(CtcDecoderTests, GreedyOnAMultiArrayHonoursStrides) {
    // A [1, T, V] view whose rows are 6 elements apart in storage, not V = 4.
    const std::vector<std::vector<float>> frames = {frameFor(1), frameFor(0), frameFor(2), frameFor(3)};
    platform::ml::MultiArray storage({1, 4, 6}, platform::ml::DataType::float32);
    for (int64_t t = 0; t < 4; ++t) {
        for (int64_t v = 0; v < 6; ++v) storage.data<float>()[t * 6 + v] = v < 4 ? frames[t][v] : 10.0f;
    }
    const auto view = storage.view(0, {1, 4, 4}, {24, 6, 1});
    EXPECT_EQ(ctcGreedyDecode(view, kVocabulary, 0), "ab c");
    EXPECT_EQ(ctcBeamSearch(view, kVocabulary, nullptr, 4, 0, 0, 0, 3), "ab c");
    EXPECT_EQ(ctcGreedyDecode(frames, kVocabulary, 0), "ab c");
    EXPECT_THROW(
        ctcGreedyDecode(platform::ml::MultiArray({4, 4}, platform::ml::DataType::float32), kVocabulary, 0),
        std::invalid_argument);
}

TEST(CtcDecoderTests, MultiArrayRowsWithoutEntriesAreNotMaterialised) {
    // A model output of a billion rows and no vocabulary holds no element: every row is token 0, which
    // greedy decoding collapses to one, and the beam search has nothing to search.
    const platform::ml::MultiArray empty({1, 1'000'000'000, 0}, platform::ml::DataType::float32);
    EXPECT_EQ(ctcGreedyDecode(empty, {{0, "z"}}, 1), "z");
    EXPECT_EQ(ctcGreedyDecode(empty, {{0, "z"}}, 0), "");
    EXPECT_EQ(ctcBeamSearch(empty, {{0, "z"}}, nullptr, 4, 0, 0, 1, 3), "");
    // A broadcast view reads its one stored row for every frame.
    platform::ml::MultiArray row({4}, platform::ml::DataType::float32);
    const auto frame = frameFor(3);
    std::copy(frame.begin(), frame.end(), row.data<float>());
    EXPECT_EQ(ctcGreedyDecode(row.view(0, {1, 1000, 4}, {0, 0, 1}), kVocabulary, 0), "c");
}

TEST(CtcDecoderTests, BeamSumsAlignmentsWhereGreedyPicksOnePath) {
    // Per frame: blank 0.5, token 1 0.4, token 2 0.1. The best single path is all blanks, but the
    // alignments of "a" together (1 - 0.5^2 - ... ) outweigh it: P("") = 0.25, P("a") = 0.4*0.5*2+0.16 =
    // 0.56.
    const std::vector<float> frame = {std::log(0.5f), std::log(0.4f), std::log(0.1f), kNo};
    const std::vector<std::vector<float>> frames = {frame, frame};
    EXPECT_EQ(ctcGreedyDecode(frames, kVocabulary, 0), "");
    EXPECT_EQ(ctcBeamSearch(frames, kVocabulary, nullptr, 8, 0, 0, 0, 3), "a");
}

TEST(CtcDecoderTests, BeamSearchOnHandComputedFrames) {
    // Probabilities per frame in the comments; ids 0 blank, 1 "▁a", 2 "b", 3 "▁c".
    const std::vector<float> split = {std::log(0.5f), std::log(0.4f), std::log(0.1f), kNo};
    struct Case {
        const char* name;
        Frames frames;
        int64_t beamWidth;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // a (.9), a (.9): the repeat collapses; a second "a" needs the blank path of "a", which is empty.
        {"repeat collapses", {frameFor(1), frameFor(1)}, 4, "a"},
        // a, blank, a: "a a" .73 against "a" .06.
        {"blank separates", {frameFor(1), frameFor(0), frameFor(1)}, 4, "a a"},
        // blank .5, a .4, b .1 twice: "" .25, "a" .56, but a width of 1 drops "a" after the first frame
        // ("" .5 against .4).
        {"width two sums", {split, split}, 2, "a"},
        {"width one", {split, split}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctcBeamSearch(c.frames, kVocabulary, nullptr, c.beamWidth, 0, 0, 0, 3), c.expected);
    }
}

TEST(CtcDecoderTests, BeamSearchTimeGrowsWithTheFramesNotTheirSquare) {
    // 6,000 frames that keep emitting tokens: prefixes copied and compared whole took 13 s here, where the
    // search takes half a second, and some 13 s instrumented.
    std::mt19937 random(1);
    std::uniform_real_distribution<float> noise(-8.0f, 0.0f);
    Frames frames(6000, std::vector<float>(33));
    CtcVocabulary vocabulary;
    for (int64_t id = 0; id < 32; ++id) vocabulary[id] = (id % 5 == 0 ? "\u2581" : "") + std::to_string(id);
    for (size_t t = 0; t < frames.size(); ++t) {
        for (float& value : frames[t]) value = noise(random);
        frames[t][t % 3 == 0 ? 32 : t * 7 % 32] = 0.0f;
    }
#if defined(__SANITIZE_ADDRESS__)
    const double bound = 60.0;  // instrumented, this search runs some 30 times slower
#else
    const double bound = 5.0;
#endif
    const auto started = quillet::test::threadProcessorSeconds();
    const auto text = ctcBeamSearch(frames, vocabulary, nullptr, 10, 0, 0, 32, 10);
    EXPECT_LT(quillet::test::threadProcessorSeconds() - started, bound);
    EXPECT_GT(text.size(), 4000u);
}

TEST(CtcDecoderTests, TheFirstWordMarkClosesNoWord) {
    // One frame: blank .1, "▁a" .4, "b" .5. Both words score 0 and earn the bonus once, at the end, so
    // the acoustics decide; a bonus for the empty word before "▁a" (scored 0 here) would make it "a".
    const CtcVocabulary vocabulary = {{1, "\u2581a"}, {2, "b"}};
    const Frames frames = {{std::log(0.1f), std::log(0.4f), std::log(0.5f)}};
    ARPALanguageModel lm;
    lm.unigrams["a"] = {0, 0};
    lm.unigrams["b"] = {0, 0};
    lm.unigrams[""] = {0, 0};
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &lm, 4, 1.0f, 10.0f, 0, 2), "b");
}

TEST(CtcDecoderTests, BeamSearchDegenerateInputsGiveEmptyText) {
    const std::vector<std::vector<float>> frames = {frameFor(1), frameFor(2)};
    EXPECT_EQ(ctcBeamSearch(Frames{}, kVocabulary, nullptr, 4, 0, 0, 0, 3), "");
    EXPECT_EQ(ctcBeamSearch(Frames{{}, frameFor(1)}, kVocabulary, nullptr, 4, 0, 0, 0, 3), "");
    EXPECT_EQ(ctcBeamSearch(frames, kVocabulary, nullptr, 0, 0, 0, 0, 3), "");
    EXPECT_EQ(ctcBeamSearch(frames, kVocabulary, nullptr, 4, 0, 0, 0, 0), "");
    EXPECT_THROW(ctcBeamSearch(frames, kVocabulary, nullptr, -1, 0, 0, 0, 3), std::invalid_argument);
    // Ragged and NaN frames are read safely: missing entries are impossible, NaN sorts last.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(
        ctcBeamSearch(Frames{frameFor(1), {kLow, nan}, frameFor(3)}, kVocabulary, nullptr, 4, 0, 0, 0, 3),
        "a c");
}

TEST(CtcDecoderTests, LanguageModelScoresWordsAtBoundariesAndAtTheEnd) {
    // Vocabulary: 0 blank, 1 "▁a", 2 "b", 3 "▁c", 4 "▁d". Frames: "▁a" "b" then a near tie of "▁c" and
    // "▁d" that the acoustics slightly prefer as "▁c".
    const CtcVocabulary vocabulary = {{1, "\u2581a"}, {2, "b"}, {3, "\u2581c"}, {4, "\u2581d"}};
    const std::vector<std::vector<float>> frames = {
        frameFor(1, 5), frameFor(2, 5), {kLow, kLow, kLow, std::log(0.5f), std::log(0.45f)}};
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 1.0f, 5.0f, 0, 4), "ab c");

    ARPALanguageModel lm;
    lm.unigrams["ab"] = {-1.0f, -0.5f};
    lm.unigrams["c"] = {-1.0f, 0};
    lm.unigrams["d"] = {-1.0f, 0};
    lm.bigrams["ab"]["d"] = {-0.1f, 0};
    // "d" after "ab" is far likelier, and the last word is scored although nothing closes it.
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &lm, 8, 1.0f, 0.0f, 0, 4), "ab d");
    // Without the final scoring both words would tie on "ab"; a heavy penalty on the last-word
    // bigram shows it is applied.
    lm.bigrams["ab"]["d"] = {-50.0f, 0};
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &lm, 8, 1.0f, 0.0f, 0, 4), "ab c");
    // A word of probability zero is ruled out by the model, and only by a model that is switched on.
    lm.bigrams.clear();
    lm.unigrams["c"] = {-std::numeric_limits<float>::infinity(), 0};
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &lm, 8, 1.0f, 0.0f, 0, 4), "ab d");
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &lm, 8, 0.0f, 0.0f, 0, 4), "ab c");
}
