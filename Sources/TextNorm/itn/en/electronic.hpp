#pragma once

// Spoken e-mail addresses, web addresses and domain names: "info at x dot com" → "info@x.com".

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::electronic {

std::optional<std::string> parse(std::string_view text);
// For a span of a sentence: as parse, but a domain must be read to the span's end without running
// words together ("visit example dot com" is no domain "visitexample.com").
std::optional<std::string> parse_span(std::string_view text);
// Never declines; "" for a text without words.
std::string parse_domain_part_with_case(std::string_view text);

}  // namespace textnorm::itn::en::electronic
