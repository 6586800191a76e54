#pragma once

#include <optional>
#include <string>

#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3Quantization.hpp"

namespace vocalith {

// Which vector-estimator model a store loads: one quantised model of dynamic length, fixed-length bucket
// models for the Neural Engine, or the unquantised dynamic model.
class Supertonic3VectorEstimator {
public:
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) { return {Kind::aneBucketed, q}; }
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, std::nullopt}; }
    static Supertonic3VectorEstimator defaults() { return aneBucketed(Supertonic3Quantization::Kind::int4); }

    Kind kind() const { return kind_; }
    // None for fp16Dynamic.
    const std::optional<Supertonic3Quantization>& quantization() const { return quantization_; }

    // The variant name the catalogue knows: "dyn-int8", "ane-int4", or none.
    std::optional<std::string> downloadVariant() const {
        switch (kind_) {
            case Kind::dynamic: return "dyn-" + quantization_->rawValue();
            case Kind::aneBucketed: return "ane-" + quantization_->rawValue();
            case Kind::fp16Dynamic: return std::nullopt;
        }
        return std::nullopt;
    }

    bool operator==(const Supertonic3VectorEstimator&) const = default;

private:
    Supertonic3VectorEstimator(Kind kind, std::optional<Supertonic3Quantization> q) : kind_(kind), quantization_(q) {}
    Kind kind_;
    std::optional<Supertonic3Quantization> quantization_;
};

}  // namespace vocalith
