#pragma once

#include <memory>

#include "Platform/ML/Model.hpp"

namespace vocalith {

// The two functions of the stateful model, loaded from one file; a state made by `generate` serves both.
struct PocketTtsStateModels {
    std::shared_ptr<platform::ml::Model> prefill;
    std::shared_ptr<platform::ml::Model> generate;
};

}  // namespace vocalith
