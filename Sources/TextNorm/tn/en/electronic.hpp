#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::electronic {

std::optional<std::string> parse(std::string_view text);
std::optional<std::string> parse_email(std::string_view token);
std::string digit_word(char c);
// `address`: the word belongs to an e-mail address or an address with a scheme or "www.";
// `lastLabel`: the word is the last label of a domain.
std::string case_word(std::string_view word, bool address, bool lastLabel);
std::string render_label(std::string_view label, bool address, bool lastLabel);
std::string render_remainder(std::string_view text, bool address);
std::string render_domain_path(std::string_view text, bool address);
bool is_bare_domain(std::string_view token);
std::optional<std::string> parse_ipv4(std::string_view token);
std::optional<std::string> parse_slash_words(std::string_view token);

}  // namespace textnorm::tn::en::electronic
