#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The parsed command line: positional words, "--key value" / "--key=value" options, and bare flags.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    std::set<std::string> flags;

    // The options that take the following word as their value, whatever it looks like.
    static const std::set<std::string_view>& valued();

    // Throws EngineError "usage" when a valued option is the last word.
    explicit Args(const std::vector<std::string>& words);
    Args() = default;

    std::optional<std::string> option(const std::string& key) const;
    bool flag(const std::string& key) const { return flags.contains(key); }
    // The option's value; "usage" when it is missing or empty.
    std::string required(const std::string& key) const;
    // None when absent; otherwise a positive whole number, else "usage".
    std::optional<std::int64_t> integer(const std::string& key) const;
};

}  // namespace quillet
