/*
 * Tests the three stages of TOVI-S1-FORMS scoring. ToviS1FormsInput turns a context and its
 * options into fixed-size id arrays and a mask. ToviS1FormsOutput checks the model's logits and
 * probabilities and softmaxes only the live rows. ToviS1FormsManager joins the two around a model,
 * and refuses any model whose description differs from the scorer interface in
 * toviScorerDescription. Failures are compared by their message text through toviFailure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsError.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsTestSupport.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsInput.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsManager.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsOutput.hpp"
#include "Vocalith/Shared/CancellationError.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;

using test::toviFailure;

TEST(ToviS1FormsInputTest, EncodesBytesAndRejectsBadRequests) {
    EXPECT_EQ(toviFailure([] { ToviS1FormsInput("", {"a"}); }), "TOVI-S1-FORMS requires a nonempty context.");
    EXPECT_EQ(toviFailure([] { ToviS1FormsInput("c", {"a"}); }), "TOVI-S1-FORMS requires 2\u201332 options; received 1.");
    EXPECT_EQ(toviFailure([] { ToviS1FormsInput("c", std::vector<std::string>(33, "a")); }),
              "TOVI-S1-FORMS requires 2\u201332 options; received 33.");
    // The index in the message counts from zero and names the first empty option; option 2, also
    // empty, is not mentioned.
    EXPECT_EQ(toviFailure([] { ToviS1FormsInput("c", {"a", "", ""}); }), "TOVI-S1-FORMS option 1 is empty.");

    // A 224-byte context and a 96-byte option fit exactly, so nothing is marked as truncated. A
    // single space counts as a nonempty option.
    const ToviS1FormsInput exact(std::string(224, 'x'), {std::string(96, 'y'), " "});
    EXPECT_FALSE(exact.contextWasTruncated);
    EXPECT_TRUE(exact.truncatedOptionIndices.empty());

    // 225 bytes: the trailing 0xFF is cut off.
    std::string context = std::string(224, 'x') + "\xFF";
    const ToviS1FormsInput cut(context, {"a", std::string(97, 'b'), "\xC3\xA9", std::string(200, 'd')});
    EXPECT_TRUE(cut.contextWasTruncated);
    EXPECT_EQ(cut.contextIds.size(), 224u);
    // Each byte is stored as its value plus one, which leaves 0 free for padding.
    EXPECT_EQ(cut.contextIds.back(), 'x' + 1);
    // Option 1 (97 bytes) and option 3 (200 bytes) are cut; option 2 is two bytes and fits.
    EXPECT_EQ(cut.truncatedOptionIndices, (std::vector<int64_t>{1, 3}));
    // Always 32 slots of 96 ids each, whatever the number of options.
    EXPECT_EQ(cut.optionIds.size(), 32u * 96u);
    EXPECT_EQ(cut.optionIds[0], 'a' + 1);
    EXPECT_EQ(cut.optionIds[1], 0);
    // The two-byte "é" is encoded one byte at a time, each plus one.
    EXPECT_EQ(cut.optionIds[2 * 96], 0xC3 + 1);
    EXPECT_EQ(cut.optionIds[2 * 96 + 1], 0xA9 + 1);
    // Slot 4 is beyond the four real options and holds only padding.
    EXPECT_EQ(cut.optionIds[4 * 96], 0);
    EXPECT_EQ(cut.optionMask, (std::vector<int32_t>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ToviS1FormsOutputTest, ChecksTheModelsOutputsAndSoftmaxesTheLiveRows) {
    std::vector<float> logits(32, 0.0f), raw(32, 0.0f);
    // Three live logits; the 29 padded rows get -50.
    logits = {1.0f, 3.0f, 3.0f};
    logits.resize(32, -50.0f);
    raw[0] = 0.2f, raw[1] = 0.4f, raw[2] = 0.4f;
    const ToviS1FormsOutput output(logits, raw, 3);
    // Rows 1 and 2 both hold 3, and the lower index is chosen.
    EXPECT_EQ(output.selectedIndex, 1) << "ties go to the lower index";
    ASSERT_EQ(output.probabilities.size(), 3u);
    // The softmax of 1, 3 and 3 shifted by the maximum gives e^-2, 1 and 1, so the probabilities
    // are e/(e+2), 1/(e+2) and 1/(e+2).
    const double e = std::exp(-2.0);
    EXPECT_NEAR(output.probabilities[0], e / (e + 2), 1e-6);
    EXPECT_NEAR(output.probabilities[1], 1 / (e + 2), 1e-6);
    // Raw probabilities and logits come back trimmed to the live rows.
    EXPECT_EQ(output.rawProbabilities, (std::vector<float>{0.2f, 0.4f, 0.4f}));
    EXPECT_EQ(output.logits.size(), 3u);

    struct Case {
        std::size_t row;
        bool inLogits;
        float value;
        std::string message;
    };
    // Each case changes one value. Rows 0 to 2 are live and rows 3 and 31 are padding, so a
    // nonfinite logit is refused even in a padded row.
    const std::vector<Case> cases{
        {3, false, 0.1f, "Padded options received probability mass"},
        {31, true, std::nanf(""), "Model outputs contain a nonfinite value"},
        {0, false, INFINITY, "Model outputs contain a nonfinite value"},
        {1, false, 1.5f, "Probabilities must be between zero and one"},
        {2, false, -0.1f, "Probabilities must be between zero and one"},
    };
    for (const Case& c : cases) {
        auto l = logits;
        auto r = raw;
        (c.inLogits ? l : r)[c.row] = c.value;
        EXPECT_EQ(toviFailure([&] { ToviS1FormsOutput(l, r, 3); }), "Invalid TOVI-S1-FORMS output: " + c.message);
    }
    // A live count of 1, and a logits vector of 31 rows, both fail as the wrong size.
    EXPECT_EQ(toviFailure([&] { ToviS1FormsOutput(logits, raw, 1); }), "Invalid TOVI-S1-FORMS output: Unexpected output size");
    EXPECT_EQ(toviFailure([&] { ToviS1FormsOutput(std::vector<float>(31), raw, 3); }),
              "Invalid TOVI-S1-FORMS output: Unexpected output size");
}

// A function model stands in for the scorer, so the manager's path from input to result can be
// followed with exact numbers.
TEST(ToviS1FormsManagerTest, ScoresOptionsWithTheModel) {
    // The fake prefers the option whose first byte is largest and spreads raw probability evenly.
    auto model = ml::FunctionModel::make(test::toviScorerDescription(), [](const ml::FeatureProvider& in, ml::ModelState*) {
        const auto ids = in.multiArray("option_ids");
        const auto mask = in.multiArray("option_mask");
        ml::MultiArray logits({1, 32}, ml::DataType::float32), probabilities({1, 32}, ml::DataType::float32);
        double live = 0;
        // live is the number of real options, taken from the mask.
        for (int64_t i = 0; i < 32; ++i) live += mask.value(i);
        for (int64_t i = 0; i < 32; ++i) {
            // Element i*96 is the first id of option i, so its logit is (byte + 1) / 10.
            logits.setValue(i, ids.value(i * 96) / 10.0);
            probabilities.setValue(i, mask.value(i) / live);
        }
        return ml::FeatureProvider{{"logits", logits}, {"probabilities", probabilities}};
    });
    const ToviS1FormsManager manager(model);
    // First ids 'b'+1, 'r'+1 and 'g'+1: "red" has the largest. The 100-byte third option is cut to
    // 96 bytes.
    const ToviS1FormsResult result = manager.score("Which colour?", {"blue", "red", std::string(100, 'g')});
    EXPECT_EQ(result.selectedIndex, 1);
    EXPECT_EQ(result.selectedOption, "red");
    EXPECT_EQ(result.probabilities.size(), 3u);
    // Three live options, so each gets 1/3.
    EXPECT_EQ(result.rawProbabilities, (std::vector<float>{1 / 3.0f, 1 / 3.0f, 1 / 3.0f}));
    EXPECT_FLOAT_EQ(result.logits[1], ('r' + 1) / 10.0f);
    EXPECT_FALSE(result.contextWasTruncated);
    EXPECT_EQ(result.truncatedOptionIndices, (std::vector<int64_t>{2}));

    std::stop_source stop;
    // The stop is requested before the call, so scoring throws CancellationError instead of
    // returning a result.
    stop.request_stop();
    EXPECT_THROW(manager.score("c", {"a", "b"}, stop.get_token()), CancellationError);
}

TEST(ToviS1FormsManagerTest, RefusesModelsWithoutTheScorersInterface) {
    struct Case {
        std::function<void(ml::ModelDescription&)> change;
        std::string message;
    };
    // Each case changes one part of the expected description. The last case adds an extra output,
    // which is accepted and so expects "no error".
    const std::vector<Case> cases{
        {[](auto& d) { d.inputs.push_back({"extra", ml::DataType::int32, {1}, {}, {}}); }, "Unexpected input names"},
        {[](auto& d) { d.inputs.pop_back(); }, "Unexpected input names"},
        {[](auto& d) { d.inputs[2].shape = {32}; }, "Unexpected shape or type for option_mask"},
        {[](auto& d) { d.inputs[0].dataType = ml::DataType::float32; }, "Unexpected shape or type for context_ids"},
        {[](auto& d) { d.outputs.erase(d.outputs.begin()); }, "Unexpected shape or type for logits"},
        {[](auto& d) { d.outputs[1].dataType = ml::DataType::float16; }, "Unexpected shape or type for probabilities"},
        {[](auto& d) { d.outputs.push_back({"hidden", ml::DataType::float32, {1, 8}, {}, {}}); }, ""},
    };
    for (const Case& c : cases) {
        ml::ModelDescription description = test::toviScorerDescription();
        c.change(description);
        const auto model = ml::FunctionModel::make(description, [](const ml::FeatureProvider&, ml::ModelState*) {
            return ml::FeatureProvider{};
        });
        // Building the manager is enough to trigger the interface check.
        EXPECT_EQ(toviFailure([&] { ToviS1FormsManager{model}; }),
                  c.message.empty() ? "no error" : "Invalid TOVI-S1-FORMS model: " + c.message);
    }
}

}  // namespace
}  // namespace vocalith
