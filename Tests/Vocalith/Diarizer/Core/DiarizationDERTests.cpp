#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/Diarizer/Core/DiarizationDER.hpp"
#include "Vocalith/Shared/DiarizerError.hpp"

using namespace vocalith;

namespace {

using Segments = std::vector<DERSpeakerSegment>;
using Mapping = std::map<std::string, std::string>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(DiarizationDER, HandMadeReferences) {
    const struct {
        const char* what;
        Segments ref, hyp;
        double collar;
        double miss, falseAlarm, confusion, total, der;
        Mapping mapping;
    } cases[] = {
        {"both empty", {}, {}, 0, 0, 0, 0, 0, 0, {}},
        {"nothing found", {{"A", 0, 3}}, {}, 0, 3, 0, 0, 3, 1, {}},
        {"nothing to find", {}, {{"X", 0, 2}}, 0, 0, 2, 0, 0, 0, {}},
        {"same turns, other label", {{"A", 0, 3}}, {{"X", 0, 3}}, 0, 0, 0, 0, 3, 0, {{"X", "A"}}},
        {"two speakers, labels crossed",
         {{"A", 0, 2}, {"B", 2, 4}},
         {{"Y", 0, 2}, {"X", 2, 4}},
         0,
         0,
         0,
         0,
         4,
         0,
         {{"X", "B"}, {"Y", "A"}}},
        {"missed start, false alarm at the end",
         {{"A", 1, 4}},
         {{"X", 2, 5}},
         0,
         1,
         1,
         0,
         3,
         2.0 / 3,
         {{"X", "A"}}},
        {"a wrong stretch is confusion",
         {{"A", 0, 4}, {"B", 4, 6}},
         {{"X", 0, 3}, {"Y", 3, 6}},
         0,
         0,
         0,
         1,
         6,
         1.0 / 6,
         {{"X", "A"}, {"Y", "B"}}},
        // X shares most with A, but the mapping that shares the most overall sends X to B and Y to A.
        {"optimal, not greedy, mapping",
         {{"A", 0, 5}, {"B", 5, 7.5}},
         {{"X", 2, 7.5}, {"Y", 0, 2}},
         0,
         0,
         0,
         3,
         7.5,
         0.4,
         {{"X", "B"}, {"Y", "A"}}},
        {"overlapping reference speakers",
         {{"A", 0, 2}, {"B", 0, 2}},
         {{"X", 0, 2}},
         0,
         2,
         0,
         0,
         4,
         0.5,
         {{"X", "A"}}},
        {"a hypothesis speaker that overlaps nobody stays unmapped",
         {{"A", 0, 2}},
         {{"X", 0, 2}, {"Z", 5, 6}},
         0,
         0,
         1,
         0,
         2,
         0.5,
         {{"X", "A"}}},
        {"three reference speakers, two found",
         {{"A", 0, 1}, {"B", 1, 2}, {"C", 2, 3}},
         {{"X", 0, 1}, {"Y", 1, 3}},
         0,
         0,
         0,
         1,
         3,
         1.0 / 3,
         {{"X", "A"}, {"Y", "B"}}},
        {"empty, inverted and non-finite turns mark nothing",
         {{"A", 0, 1}, {"A", 3, 2}, {"A", 0, kInf}},
         {{"X", 0, 1}, {"Y", 5, 5}, {"Y", kNaN, 2}},
         0,
         0,
         0,
         0,
         1,
         0,
         {{"X", "A"}}},
        // The collar hides 0.25 s either side of 1 s and of 3 s; what is left matches exactly.
        {"collar hides boundary errors",
         {{"A", 1, 3}},
         {{"X", 1.2, 2.8}},
         0.5,
         0,
         0,
         0,
         1.5,
         0,
         {{"X", "A"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = DiarizationDER::compute(c.ref, c.hyp, 0.01, c.collar);
        EXPECT_NEAR(result.miss, c.miss, 1e-9);
        EXPECT_NEAR(result.falseAlarm, c.falseAlarm, 1e-9);
        EXPECT_NEAR(result.confusion, c.confusion, 1e-9);
        EXPECT_NEAR(result.totalRefSpeech, c.total, 1e-9);
        EXPECT_NEAR(result.der, c.der, 1e-9);
        EXPECT_EQ(result.mapping, c.mapping);
    }
}

TEST(DiarizationDER, FramesRoundToTheNearestAndTheCollarCoversItsWidth) {
    // 0.004 s to 0.016 s covers frames 0 and 1.
    EXPECT_NEAR(DiarizationDER::compute({{"A", 0.004, 0.016}}, {}, 0.01, 0).miss, 0.02, 1e-12);
    // A half rounds down: 0.005 s starts at frame 0, 0.015 s ends before frame 1.
    EXPECT_NEAR(DiarizationDER::compute({{"A", 0.005, 0.015}}, {}, 0.01, 0).miss, 0.01, 1e-12);

    const auto mask = DiarizationDER::collarMask({{"A", 1.0, 3.0}}, 400, 0.01, 0.5);
    ASSERT_EQ(mask.size(), 400u);
    std::vector<size_t> hidden;
    for (size_t f = 0; f < mask.size(); ++f) {
        if (!mask[f]) hidden.push_back(f);
    }
    ASSERT_FALSE(hidden.empty());
    EXPECT_EQ(hidden.front(), 75u);
    EXPECT_TRUE(mask[125] && mask[274]);
    EXPECT_FALSE(mask[124] || mask[275] || mask[324]);
    EXPECT_EQ(hidden.back(), 324u);
    // A collar at the very start or end of the grid is clipped, not written out of range.
    const auto edges = DiarizationDER::collarMask({{"A", 0.0, 0.05}}, 6, 0.01, 1.0);
    EXPECT_EQ(edges, std::vector<bool>(6, false));
}

TEST(DiarizationDER, RefusesStepsCollarsAndSizesOutOfRange) {
    const Segments ref{{"A", 0, 1}};
    for (double step : {0.0, -0.01, kNaN, kInf}) {
        EXPECT_THROW(DiarizationDER::compute(ref, ref, step, 0), DiarizerError) << step;
    }
    for (double collar : {-0.1, kNaN, kInf}) {
        EXPECT_THROW(DiarizationDER::compute(ref, ref, 0.01, collar), DiarizerError) << collar;
    }
    EXPECT_THROW(DiarizationDER::compute({{"A", 0, 1e12}}, ref, 0.01, 0), DiarizerError);
    EXPECT_THROW(DiarizationDER::compute(ref, ref, 1e-300, 0), DiarizerError);
    Segments many;
    for (int i = 0; i < 1025; ++i) many.push_back({"S" + std::to_string(i), 0, 0.01});
    EXPECT_THROW(DiarizationDER::compute(ref, many, 0.01, 0), DiarizerError);
    // Huge negative times are clipped to the grid; nothing is cast out of range.
    EXPECT_NEAR(DiarizationDER::compute({{"A", -1e300, 1}}, {}, 0.01, 0).miss, 1.0, 1e-9);
}

TEST(DiarizationDER, HostileListsFinishQuickly) {
    const auto start = quillet::test::threadProcessorSeconds();
    // Repeated turns of one speaker mark each frame once, not once per turn.
    const Segments repeated(200000, {"A", 0, 2000});
    const auto result = DiarizationDER::compute(repeated, {{"X", 0, 2000}}, 0.01, 0);
    EXPECT_NEAR(result.totalRefSpeech, 2000, 1e-6);
    EXPECT_NEAR(result.der, 0, 1e-12);
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 6.0);

    // A thousand speakers on each side all talking at once: the pairwise overlap count would run for
    // minutes, so it is refused.
    Segments crowdRef, crowdHyp;
    for (int i = 0; i < 1000; ++i) {
        crowdRef.push_back({"R" + std::to_string(i), 0, 1000});
        crowdHyp.push_back({"H" + std::to_string(i), 0, 1000});
    }
    const auto crowdStart = quillet::test::threadProcessorSeconds();
    EXPECT_THROW(DiarizationDER::compute(crowdRef, crowdHyp, 0.1, 0), DiarizerError);
    EXPECT_LT(quillet::test::threadProcessorSeconds() - crowdStart, 5.0);
}
