#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Vocalith/Shared/DiarizerError.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using FD = ml::FeatureDescription;

// Records every (waveform, mask) it is given and answers with the mask's sum in every value of row 0,
// or with `output` when one is given.
struct RecordingModel {
    std::vector<std::vector<float>> waveforms, masks;
    std::optional<ml::FeatureProvider> output;

    // `output`, when set, must match the declared output.
    std::shared_ptr<ml::Model> make(int64_t frames, const std::string& outputName = "embedding",
                                    const ml::Shape& outputShape = {3, 256},
                                    ml::DataType outputType = ml::DataType::float32) {
        ml::ModelDescription description;
        description.inputs = {FD{"waveform", ml::DataType::float32, {3, 160000}, {}, {}},
                              FD{"mask", ml::DataType::float32, {3, frames}, {}, {}}};
        description.outputs = {FD{outputName, outputType, outputShape, {}, {}}};
        return ml::FunctionModel::make(description, [this](const ml::FeatureProvider& in, ml::ModelState*) {
            waveforms.push_back(in.multiArray("waveform").toFloats());
            masks.push_back(in.multiArray("mask").toFloats());
            if (output) return *output;
            ml::MultiArray out({3, 256}, ml::DataType::float32);
            const float sum = std::accumulate(masks.back().begin(), masks.back().end(), 0.0f);
            for (int64_t k = 0; k < 256; ++k) out.setValue(k, sum);
            for (int64_t k = 256; k < 768; ++k) out.setValue(k, -1);
            return ml::FeatureProvider{{"embedding", out}};
        });
    }
};

std::vector<float> ramp(std::size_t count) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), 1.0f);
    return values;
}

TEST(EmbeddingExtractorTest, SkipsQuietMasksAndKeepsMaskOrder) {
    RecordingModel recording;
    EmbeddingExtractor extractor(recording.make(20));
    EXPECT_TRUE(extractor.getEmbeddings(ramp(160000), {}, 10).empty());
    EXPECT_TRUE(recording.masks.empty());

    std::vector<float> nine(20, 0.0f), ten(20, 0.0f);
    std::fill_n(nine.begin(), 9, 1.0f);
    std::fill_n(ten.begin(), 10, 1.0f);
    const auto embeddings = extractor.getEmbeddings(ramp(160000), {nine, ten, nine}, 10);
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_EQ(embeddings[0], std::vector<float>(256, 0.0f));
    EXPECT_EQ(embeddings[1], std::vector<float>(256, 10.0f));  // a sum equal to the threshold is embedded
    EXPECT_EQ(embeddings[2], std::vector<float>(256, 0.0f));
    ASSERT_EQ(recording.masks.size(), 1u);
    // Full-length audio: the mask goes into row 0 as it is, rows 1 and 2 stay empty.
    EXPECT_EQ(std::vector<float>(recording.masks[0].begin(), recording.masks[0].begin() + 20), ten);
    EXPECT_EQ(std::count(recording.masks[0].begin() + 20, recording.masks[0].end(), 0.0f), 40);
    EXPECT_EQ(std::vector<float>(recording.waveforms[0].begin(), recording.waveforms[0].begin() + 160000), ramp(160000));
}

TEST(EmbeddingExtractorTest, RepeatsAShortClipAndTheMaskFramesItCovers) {
    RecordingModel recording;
    EmbeddingExtractor extractor(recording.make(589));
    const auto mask = ramp(589);  // distinct values show where each frame went
    extractor.getEmbeddings(ramp(80000), {mask}, 10);
    ASSERT_EQ(recording.masks.size(), 1u);

    const auto& waveform = recording.waveforms[0];
    const auto clip = ramp(80000);
    EXPECT_EQ(std::vector<float>(waveform.begin(), waveform.begin() + 80000), clip);
    EXPECT_EQ(std::vector<float>(waveform.begin() + 80000, waveform.begin() + 160000), clip);
    EXPECT_EQ(std::count(waveform.begin() + 160000, waveform.end(), 0.0f), 320000);

    // 80,000 samples cover 295 of 589 frames; the row holds them and then the first 294 again.
    const auto& row = recording.masks[0];
    EXPECT_EQ(std::vector<float>(row.begin(), row.begin() + 295), std::vector<float>(mask.begin(), mask.begin() + 295));
    EXPECT_EQ(std::vector<float>(row.begin() + 295, row.begin() + 589), std::vector<float>(mask.begin(), mask.begin() + 294));

    // A 3 s clip is laid down three and a third times; an empty clip leaves silence.
    recording.waveforms.clear();
    extractor.getEmbeddings(ramp(48000), {mask}, 10);
    EXPECT_EQ(recording.waveforms[0][150000], 6001.0f);
    EXPECT_EQ(recording.waveforms[0][159999], 16000.0f);
    recording.waveforms.clear();
    extractor.getEmbeddings(std::vector<float>{}, {mask}, 10);
    EXPECT_EQ(std::count(recording.waveforms[0].begin(), recording.waveforms[0].end(), 0.0f), 480000);
}

TEST(EmbeddingExtractorTest, ChecksMasksAndTheModelOutput) {
    const auto expectFailure = [](const std::function<void()>& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.description(), message);
        }
    };
    RecordingModel recording;
    EmbeddingExtractor extractor(recording.make(20));
    // The mask array is sized by the first mask: a longer one would be tiled past its end.
    expectFailure([&] { extractor.getEmbeddings(ramp(1000), {std::vector<float>(20, 1), std::vector<float>(40, 1)}, 1); },
                  "Processing failed: Speaker masks differ in length (40 frames, expected 20)");
    EXPECT_TRUE(recording.masks.empty());

    const std::vector<std::vector<float>> masks{std::vector<float>(20, 1)};
    // No embedding output: zeros.
    recording.output = ml::FeatureProvider{{"other", ml::MultiArray({3, 256}, ml::DataType::float32)}};
    EXPECT_EQ(EmbeddingExtractor(recording.make(20, "other")).getEmbeddings(ramp(1000), masks, 1).at(0),
              std::vector<float>(256, 0.0f));
    // Too few values for a row.
    recording.output = ml::FeatureProvider{{"embedding", ml::MultiArray({1, 100}, ml::DataType::float32)}};
    EmbeddingExtractor shortRows(recording.make(20, "embedding", {1, 100}));
    expectFailure([&] { shortRows.getEmbeddings(ramp(1000), masks, 1); },
                  "Processing failed: Embedding output holds 100 values, too few for row 0");
    // Another element type is converted.
    ml::MultiArray halves({1, 256}, ml::DataType::float16);
    halves.setValue(3, 0.5);
    recording.output = ml::FeatureProvider{{"embedding", halves}};
    EXPECT_EQ(EmbeddingExtractor(recording.make(20, "embedding", {1, 256}, ml::DataType::float16))
                  .getEmbeddings(ramp(1000), masks, 1)
                  .at(0)[3],
              0.5f);
}

}  // namespace
}  // namespace vocalith
