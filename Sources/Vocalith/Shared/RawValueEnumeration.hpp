#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace vocalith {

// The shared half of the library's enumerations with members: a small value class around a nested
// `enum class Kind`, whose cases are static constants, so that `repo.folderName()` reads naturally.
//
//     class Chunk : public RawValueEnumeration<Chunk> {
//     public:
//         enum class Kind { brief, full };
//         using RawValueEnumeration::RawValueEnumeration;
//         static const std::array<Chunk, 2>& allCases();
//         std::string rawValue() const;
//     };
//
// The derived class supplies the cases in declaration order (`allCases()`) and, where it has one, the
// raw value (`rawValue()`); this base holds the kind, converts from it implicitly (`Chunk c =
// Chunk::Kind::full`), compares, hashes, and finds a case by its raw text.
template <class Derived>
class RawValueEnumeration {
public:
    template <class Kind>
        requires std::same_as<Kind, typename Derived::Kind>
    constexpr RawValueEnumeration(Kind kind) noexcept : kind_(static_cast<int>(kind)) {}  // NOLINT: implicit on purpose

    constexpr auto kind() const noexcept { return static_cast<typename Derived::Kind>(kind_); }

    // Exact, case-sensitive match on the whole text, first in case order.
    static std::optional<Derived> fromRawValue(std::string_view text)
        requires requires(const Derived& value) { value.rawValue() == text; }
    {
        for (const Derived& value : Derived::allCases()) {
            if (value.rawValue() == text) return value;
        }
        return std::nullopt;
    }

    constexpr bool operator==(const RawValueEnumeration&) const = default;

private:
    int kind_;
};

}  // namespace vocalith

template <class T>
    requires std::derived_from<T, vocalith::RawValueEnumeration<T>>
struct std::hash<T> {
    std::size_t operator()(const T& value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.kind()));
    }
};
