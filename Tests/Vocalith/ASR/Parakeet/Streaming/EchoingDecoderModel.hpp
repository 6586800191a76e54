#pragma once

#include <cstdint>
#include <memory>

#include "Platform/ML/FunctionModel.hpp"

namespace vocalith::test {

// A stand-in transducer prediction network with the real feature names: "decoder" [1, 1, 1] echoes the
// token it was fed, "h_out" counts its runs in element 0 and "c_out" passes "c_in" through. The state
// arrays are [layers, 1, 640].
inline std::shared_ptr<platform::ml::Model> echoingDecoder(int64_t layers) {
    namespace ml = platform::ml;
    const auto f32 = ml::DataType::float32;
    const auto i32 = ml::DataType::int32;
    ml::ModelDescription description;
    description.inputs = {{"targets", i32, {1, 1}, {}, {}},
                          {"target_length", i32, {1}, {}, {}},
                          {"h_in", f32, {layers, 1, 640}, {}, {}},
                          {"c_in", f32, {layers, 1, 640}, {}, {}}};
    description.outputs = {{"decoder", f32, {1, 1, 1}, {}, {}},
                           {"h_out", f32, {layers, 1, 640}, {}, {}},
                           {"c_out", f32, {layers, 1, 640}, {}, {}}};
    return ml::FunctionModel::make(description, [layers](const ml::FeatureProvider& in, ml::ModelState*) {
        ml::MultiArray decoded({1, 1, 1}, ml::DataType::float32);
        decoded.setValue(int64_t{0}, in.multiArray("targets").value(int64_t{0}));
        ml::MultiArray h({layers, 1, 640}, ml::DataType::float32);
        h.setValue(int64_t{0}, in.multiArray("h_in").value(int64_t{0}) + 1);
        return ml::FeatureProvider{{"decoder", decoded}, {"h_out", h}, {"c_out", in.multiArray("c_in")}};
    });
}

}  // namespace vocalith::test
