/*
 * Tests PLDATransform against a scripted rho model that doubles the first 128 of each 256
 * embedding values and records the size of every real batch, leaving out one-row warm-ups of
 * zeros. The cases check four things: batches of at most 32 rows with the output kept in input
 * order, the exact error texts for bad inputs and outputs, cancellation before any batch runs, and
 * cosine scoring of rho vectors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Vocalith/Shared/CancellationError.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;

// Declares a one-row float feature whose batch dimension runs from 1 with no upper bound and whose
// second dimension is fixed at `width`.
ml::FeatureDescription feature(std::string name, int64_t width, ml::DataType type = ml::DataType::float32) {
    ml::FeatureDescription description;
    description.name = std::move(name);
    description.dataType = type;
    description.shape = {1, width};
    description.shapeRange = {{1, std::nullopt}, {width, width}};
    return description;
}

// A stand-in PldaRho: rho row i is the first 128 values of embedding row i, doubled; the batch sizes of
// real calls (not the one-row warm-ups of zeros) are recorded. `rhoRows` and `rhoType` shape the output.
struct RhoModel {
    // Sizes of the calls that carry embeddings, in call order.
    std::vector<int64_t> batches;
    // Subtracted from the batch size to give the number of output rows, so the output can come up
    // short.
    int64_t rowsShort = 0;
    // Declared data type of the rho output; the array the function fills is built as float32.
    ml::DataType rhoType = ml::DataType::float32;
    // When set, the warm-up call throws, which shows that a failed warm-up does not stop the
    // transform.
    bool failWarmUp = false;

    std::shared_ptr<ml::Model> make() {
        ml::ModelDescription description;
        description.inputs = {feature("embedding", 256)};
        description.outputs = {feature("rho", 128, rhoType)};
        return ml::FunctionModel::make(description, [this](const ml::FeatureProvider& inputs, ml::ModelState*) {
            const auto x = inputs.multiArray("embedding");
            const int64_t n = x.shape()[0];
            // A warm-up is one row whose first and last values are zero; rows from `embeddings`
            // start at 1 or more, so they never match.
            const bool warmUp = n == 1 && x.value(0) == 0 && x.value(255) == 0;
            if (warmUp && failWarmUp) throw std::runtime_error("warm-up refused");
            if (!warmUp) batches.push_back(n);
            // Never fewer than one row; for example, a batch of 3 with `rowsShort` 1 gives 2 rows,
            // which is 256 values where 384 are expected.
            const int64_t rows = std::max<int64_t>(1, n - rowsShort);
            ml::MultiArray rho({rows, 128}, ml::DataType::float32);
            for (int64_t i = 0; i < rows; ++i)
                for (int64_t k = 0; k < 128; ++k) rho.setValue(i * 128 + k, 2 * x.value(i * 256 + k));
            return ml::FeatureProvider{{"rho", rho}};
        });
    }
};

// Row i holds (i + 1) + k / 256 at position k, so each row is distinct and nonzero: row 0 starts
// at 1.0 and row 1 ends at 2 + 255/256.
std::vector<std::vector<float>> embeddings(std::size_t count) {
    std::vector<std::vector<float>> result(count, std::vector<float>(256));
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < 256; ++k) result[i][k] = static_cast<float>(i + 1) + static_cast<float>(k) / 256;
    return result;
}

TEST(PLDATransformTest, BatchesByThirtyTwoAndKeepsTheOrder) {
    // Covers no rows, exactly one batch, one row over a batch, and several batches with a short
    // last one.
    for (const std::size_t count : {std::size_t{0}, std::size_t{32}, std::size_t{33}, std::size_t{70}}) {
        SCOPED_TRACE(count);
        RhoModel model;
        model.failWarmUp = true;  // a failing warm-up is only logged
        // The phi parameters are passed through untouched and read back at the end.
        const PLDATransform plda(model.make(), {0.5, 1.5});
        const auto input = embeddings(count);
        const auto rho = plda.transform(input);
        ASSERT_EQ(rho.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(rho[i].size(), 128u);
            EXPECT_DOUBLE_EQ(rho[i][0], 2.0 * input[i][0]);
            EXPECT_DOUBLE_EQ(rho[i][127], 2.0 * input[i][127]);
        }
        std::vector<int64_t> expected;
        // Splits the count into chunks of 32, so 70 expects 32, 32, 6 and 0 expects no batch at
        // all.
        for (std::size_t left = count; left > 0; left -= std::min<std::size_t>(left, 32))
            expected.push_back(static_cast<int64_t>(std::min<std::size_t>(left, 32)));
        EXPECT_EQ(model.batches, expected);
        EXPECT_EQ(plda.phiParameters(), (std::vector<double>{0.5, 1.5}));
    }
}

TEST(PLDATransformTest, RejectsBadInputsAndOutputsWithTheirTexts) {
    struct Case {
        std::string label;
        std::function<void(RhoModel&)> setUp;
        std::function<void(const PLDATransform&)> call;
        std::string description;
    };
    // Drops the last value of row 2, so that row has 255 values.
    auto withBadThird = [] {
        auto input = embeddings(4);
        input[2].pop_back();
        return input;
    };
    const std::vector<Case> cases = {
        {"short embedding in a list", [](RhoModel&) {}, [&](const PLDATransform& p) { p.transform(withBadThird()); },
         "Invalid configuration: Expected 256-dim embeddings, got 255"},
        {"short single embedding", [](RhoModel&) {}, [](const PLDATransform& p) { p.transform(std::vector<float>(3)); },
         "Invalid configuration: Expected 256-dim embedding, got 3"},
        {"output with a row missing", [](RhoModel& m) { m.rowsShort = 1; },
         [](const PLDATransform& p) { p.transform(embeddings(3)); },
         "Processing failed: PldaRho output has 256 float32 values, expected at least 384 floats"},
        {"integer output", [](RhoModel& m) { m.rhoType = ml::DataType::int32; },
         [](const PLDATransform& p) { p.transform(embeddings(1)); },
         "Processing failed: PldaRho output has 128 int32 values, expected at least 128 floats"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RhoModel model;
        c.setUp(model);
        const PLDATransform plda(model.make(), {});
        try {
            c.call(plda);
            FAIL() << "no error";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
        // Input size is checked before the model is called, so the two embedding cases must leave
        // no recorded batch.
        if (c.label.find("embedding") != std::string::npos) {
            EXPECT_TRUE(model.batches.empty());
        }
    }

    // A model without a "rho" output.
    ml::ModelDescription description;
    // The only output is named "other", so no "rho" feature comes back from the call.
    description.inputs = {feature("embedding", 256)};
    description.outputs = {feature("other", 128)};
    const PLDATransform plda(ml::FunctionModel::make(description, [](const ml::FeatureProvider&, ml::ModelState*) {
                                 return ml::FeatureProvider{{"other", ml::MultiArray({1, 128}, ml::DataType::float32)}};
                             }),
                             {});
    try {
        plda.transform(embeddings(1));
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(), "Processing failed: PldaRho model did not produce rho output");
    }
}

TEST(PLDATransformTest, StopsBetweenBatchesWhenCancelled) {
    RhoModel model;
    const PLDATransform plda(model.make(), {});
    // The stop is requested before the call, so cancellation must fire before the first batch;
    // warm-ups are not recorded and do not count.
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(plda.transform(embeddings(40), source.get_token()), CancellationError);
    EXPECT_TRUE(model.batches.empty());
}

TEST(PLDATransformTest, ScoresByCosine) {
    RhoModel model;
    const PLDATransform plda(model.make(), {});
    std::vector<double> a(128), negated(128), zero(128);
    for (std::size_t k = 0; k < 128; ++k) {
        // Values run from -40.5 to 86.5 with mixed signs and none zero, which gives a nonzero
        // norm.
        a[k] = static_cast<double>(k) - 40.5;
        negated[k] = -a[k];
    }
    EXPECT_NEAR(plda.score(a, a), 1.0, 1e-12);
    EXPECT_NEAR(plda.score(a, negated), -1.0, 1e-12);
    // A zero vector scores exactly 0.
    EXPECT_EQ(plda.score(a, zero), 0.0);
    // Identical vectors of 127 values also score 0, because the score needs the full 128.
    EXPECT_EQ(plda.score(std::vector<double>(a.begin(), a.end() - 1), std::vector<double>(a.begin(), a.end() - 1)), 0.0);
}

}  // namespace
}  // namespace vocalith
