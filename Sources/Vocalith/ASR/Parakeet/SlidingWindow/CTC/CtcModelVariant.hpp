/*
 * Names the two auxiliary CTC model variants. Each variant maps to a raw value, a display name and
 * a model repository. Equality compares the kind, and hashing uses the raw value, which is
 * distinct per kind.
 */
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "Vocalith/Repo.hpp"

namespace vocalith {

// The two auxiliary CTC models.
class CtcModelVariant {
public:
    enum class Kind { ctc110m, ctc06b };

    static const CtcModelVariant ctc110m;
    static const CtcModelVariant ctc06b;

    constexpr explicit CtcModelVariant(Kind kind) : kind_(kind) {}

    // This order, ctc110m then ctc06b, is the order fromRawValue scans.
    static std::vector<CtcModelVariant> allCases() { return {ctc110m, ctc06b}; }
    // Exactly the raw values, case-sensitive.
    static std::optional<CtcModelVariant> fromRawValue(std::string_view text) {
        for (const auto& variant : allCases()) {
            if (variant.rawValue() == text) return variant;
        }
        return std::nullopt;
    }

    constexpr Kind kind() const { return kind_; }
    constexpr std::string_view rawValue() const { return kind_ == Kind::ctc110m ? "ctc110m" : "ctc06b"; }
    constexpr std::string_view displayName() const {
        return kind_ == Kind::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
    }
    constexpr Repo repo() const { return kind_ == Kind::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

    constexpr bool operator==(const CtcModelVariant&) const = default;

private:
    Kind kind_;
};

// Defined in the header as inline constexpr, so every translation unit shares one definition.
inline constexpr CtcModelVariant CtcModelVariant::ctc110m{Kind::ctc110m};
inline constexpr CtcModelVariant CtcModelVariant::ctc06b{Kind::ctc06b};

}  // namespace vocalith

// Variants hash by their raw value, as they compare.
template <>
struct std::hash<vocalith::CtcModelVariant> {
    size_t operator()(const vocalith::CtcModelVariant& variant) const noexcept {
        return std::hash<std::string_view>{}(variant.rawValue());
    }
};
