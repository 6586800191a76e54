#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace vocalith {

// One recognised markup element; values exactly as written.
struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    // Byte offsets of the whole element in the input, half-open.
    size_t rangeStart = 0;
    size_t rangeEnd = 0;
};

}  // namespace vocalith
