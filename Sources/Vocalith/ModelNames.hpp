#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

struct SortformerConfig;

// The file names each model family needs.
namespace ModelNames {

namespace Sortformer {

// Weight format of a Sortformer bundle; each lives in its own sub-folder of the repository.
class ModelPrecision {
public:
    enum class Kind { fp16, palettized };

    constexpr ModelPrecision(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

    static const ModelPrecision fp16, palettized;

    static const std::array<ModelPrecision, 2>& allCases() {
        static constexpr std::array<ModelPrecision, 2> cases{Kind::fp16, Kind::palettized};
        return cases;
    }
    static std::optional<ModelPrecision> fromRawValue(std::string_view text) {
        for (ModelPrecision precision : allCases()) {
            if (precision.rawValue() == text) return precision;
        }
        return std::nullopt;
    }

    constexpr Kind kind() const noexcept { return kind_; }
    std::string rawValue() const { return kind_ == Kind::fp16 ? "fp16" : "palettized"; }
    std::string subdirectory() const { return kind_ == Kind::fp16 ? "v3/fp16" : "v3/palettized"; }

    constexpr bool operator==(const ModelPrecision&) const = default;

private:
    Kind kind_;
};

inline constexpr ModelPrecision ModelPrecision::fp16{Kind::fp16};
inline constexpr ModelPrecision ModelPrecision::palettized{Kind::palettized};

// A trained Sortformer build; each expects its own streaming geometry.
class Variant {
public:
    enum class Kind { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };

    constexpr Variant(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

    static const Variant fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1;

    static const std::array<Variant, 7>& allCases() {
        static constexpr std::array<Variant, 7> cases{Kind::fastV2,        Kind::fastV2_1,        Kind::balancedV2,
                                                      Kind::balancedV2_1,  Kind::highContextV2,   Kind::highContextV2_1,
                                                      Kind::efficientV2_1};
        return cases;
    }

    constexpr Kind kind() const noexcept { return kind_; }

    // Base name of the model bundle.
    std::string name() const;
    // "<precision sub-folder>/<name>.mlmodelc"
    std::string fileName(ModelPrecision precision) const;
    std::string fileName() const { return fileName(ModelPrecision::fp16); }
    // The streaming configuration this build was exported for.
    SortformerConfig defaultConfiguration() const;
    // Whether a configuration's window, FIFO and speaker cache fit this build.
    bool isCompatible(const SortformerConfig& config) const;

    constexpr bool operator==(const Variant&) const = default;

private:
    Kind kind_;
};

inline constexpr Variant Variant::fastV2{Kind::fastV2};
inline constexpr Variant Variant::fastV2_1{Kind::fastV2_1};
inline constexpr Variant Variant::balancedV2{Kind::balancedV2};
inline constexpr Variant Variant::balancedV2_1{Kind::balancedV2_1};
inline constexpr Variant Variant::highContextV2{Kind::highContextV2};
inline constexpr Variant Variant::highContextV2_1{Kind::highContextV2_1};
inline constexpr Variant Variant::efficientV2_1{Kind::efficientV2_1};

}  // namespace Sortformer

}  // namespace ModelNames

}  // namespace vocalith

template <>
struct std::hash<vocalith::ModelNames::Sortformer::ModelPrecision> {
    std::size_t operator()(const vocalith::ModelNames::Sortformer::ModelPrecision& p) const noexcept {
        return std::hash<int>{}(static_cast<int>(p.kind()));
    }
};

template <>
struct std::hash<vocalith::ModelNames::Sortformer::Variant> {
    std::size_t operator()(const vocalith::ModelNames::Sortformer::Variant& v) const noexcept {
        return std::hash<int>{}(static_cast<int>(v.kind()));
    }
};
