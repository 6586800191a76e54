/*
 * Keeps header fields as an ordered list of name and value pairs matched without regard to case:
 * set drops every matching field and appends the new one at the end, add only appends, and value
 * joins the matches in order.
 */
#include "Platform/Net/HeaderFields.hpp"

#include <algorithm>
#include <cctype>

namespace platform::net {

bool HeaderFields::namesEqual(std::string_view a, std::string_view b) {
    // Sizes are checked first so std::equal cannot read past b, and tolower gets unsigned char
    // because a negative char is undefined there.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void HeaderFields::set(std::string_view name, std::string value) {
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void HeaderFields::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void HeaderFields::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return namesEqual(field.first, name); });
}

std::optional<std::string> HeaderFields::value(std::string_view name) const {
    std::optional<std::string> joined;
    for (const auto& [key, value] : fields_) {
        if (!namesEqual(key, name)) continue;
        if (joined) {
            *joined += ", ";
            *joined += value;
        } else {
            joined = value;
        }
    }
    return joined;
}

}  // namespace platform::net
