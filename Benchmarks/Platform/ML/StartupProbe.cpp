// Links platform::ml and uses it without loading a model, as most engine commands do.
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "ProbePeakResident.hpp"

int main(int argc, char**) {
    const platform::ml::MultiArray array({1, 16}, platform::ml::DataType::float32);
    const platform::ml::FeatureProvider inputs{{"x", array}};
    if (argc > 99) platform::ml::Model::load("/nonexistent");
    reportPeakResident();
    return inputs.multiArray("x").count() == 16 ? 0 : 1;
}
