#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace platform::ml {

// The state of a stateful model across predictions, made by `Model::makeState()`. Each prediction that
// takes the state reads it and writes the model's new state back into the same arrays. One prediction at
// a time may use a given state.
class ModelState {
public:
    ModelState() = default;

    // The state array under `name` (shared: writing it changes the state), or an empty MultiArray.
    MultiArray array(std::string_view name) const {
        const auto found = arrays_.find(name);
        return found == arrays_.end() ? MultiArray() : found->second;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const auto& entry : arrays_) names.push_back(entry.first);
        return names;
    }

private:
    friend class Model;
    explicit ModelState(std::map<std::string, MultiArray, std::less<>> arrays) : arrays_(std::move(arrays)) {}

    std::map<std::string, MultiArray, std::less<>> arrays_;
};

}  // namespace platform::ml
