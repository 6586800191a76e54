/*
 * Shared helpers for the TOVI-S1-FORMS tests. toviFailure turns a thrown ToviS1FormsError into its
 * description, so a test can compare messages with EXPECT_EQ. toviScorerDescription returns the
 * interface the scorer expects, which tests hand to fake models or change one part at a time.
 */
#pragma once

#include <string>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsError.hpp"

namespace vocalith::test {

// The description of the error `f` throws, or "no error".
template <class F>
std::string toviFailure(F&& f) {
    // Any exception of another type passes through to the caller.
    try {
        f();
    } catch (const ToviS1FormsError& error) {
        return error.description();
    }
    return "no error";
}

inline platform::ml::ModelDescription toviScorerDescription() {
    namespace ml = platform::ml;
    ml::ModelDescription description;
    // The inputs are 224 context ids, 32 options of 96 ids each, and one mask value per option.
    description.inputs = {{"context_ids", ml::DataType::int32, {1, 224}, {}, {}},
                          {"option_ids", ml::DataType::int32, {1, 32, 96}, {}, {}},
                          {"option_mask", ml::DataType::int32, {1, 32}, {}, {}}};
    // Each output has one float for each of the 32 option slots.
    description.outputs = {{"logits", ml::DataType::float32, {1, 32}, {}, {}},
                           {"probabilities", ml::DataType::float32, {1, 32}, {}, {}}};
    return description;
}

}  // namespace vocalith::test
