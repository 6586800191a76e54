#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// Instants in the internet date-time form: "2025-03-04T09:30:00Z". Reads a full date, "T", a time in
// whole seconds and a zone ("Z" or an offset such as "+01:00"); a date alone or fractional seconds are
// refused. Writes UTC with "Z".
class ISO8601DateFormatter {
public:
    ISO8601DateFormatter() = delete;

    // Seconds since 1970-01-01 UTC, or none when the text is not such an instant.
    static std::optional<std::int64_t> date(std::string_view text);
    static std::string string(std::int64_t seconds);
};

}  // namespace quillet
