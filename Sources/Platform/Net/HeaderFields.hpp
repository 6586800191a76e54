#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net {

// HTTP header fields: names compare without regard to case, order of arrival is kept.
class HeaderFields {
public:
    // Replaces every field of that name.
    void set(std::string_view name, std::string value);
    // Appends another field of the same name (responses may repeat a field).
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);
    // All values of the name joined with ", ", as HTTP allows for repeated fields.
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const { return value(name).has_value(); }

    const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
    bool empty() const { return fields_.empty(); }

    static bool namesEqual(std::string_view a, std::string_view b);

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace platform::net
