#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// Finds web links in free text: "scheme://…" anywhere in a word, and bare addresses such as
// "zoom.us/j/123" or "www.example.org", which read as "http://…". E-mail addresses are not links.
class LinkDetector {
public:
    struct Match {
        std::string url;                  // the absolute text
        std::optional<std::string> host;  // none when the link has no host
    };

    LinkDetector() = delete;
    static std::vector<Match> matches(std::string_view text);
    // The host of an absolute URL text ("https://user@Host:8080/x" gives "Host"); none without one.
    static std::optional<std::string> host(std::string_view url);
};

}  // namespace quillet
