#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// A parsed URL reference (absolute or relative). Parsing is strict about characters — text with blanks,
// control characters or a malformed percent escape has no URL form — but lenient about shape, so that
// "/path" and "name:rest" both parse. The original text is kept unchanged.
class Url {
public:
    static std::optional<Url> parse(std::string_view text);

    const std::string& absoluteString() const { return text_; }
    const std::string& scheme() const { return scheme_; }         // empty when relative
    const std::optional<std::string>& host() const { return host_; }  // without IPv6 brackets
    const std::optional<int>& port() const { return port_; }
    const std::string& path() const { return path_; }             // percent escapes kept
    const std::optional<std::string>& query() const { return query_; }

    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    std::string text_;
    std::string scheme_;
    std::optional<std::string> host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
};

}  // namespace platform::net
