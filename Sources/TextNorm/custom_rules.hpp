#pragma once

// The user's own spoken-to-written rewrites: one process-wide list in insertion order, looked up
// before any built-in class.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::custom_rules {

// The spoken form is lower-cased (white space kept as is); an existing key gets the new written form.
void add_rule(std::string_view spoken, std::string_view written);
bool remove_rule(std::string_view spoken);
void clear_rules();
std::size_t rule_count();
// The written form of the rule whose key equals the lower-cased, trimmed text.
std::optional<std::string> parse(std::string_view text);

// Unicode full lower-case mapping, final sigma included.
std::string lowerCase(std::string_view text);

}  // namespace textnorm::custom_rules
