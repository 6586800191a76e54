#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Net/HeaderFields.hpp"

namespace platform::net {

// The final HTTP response of a request (after redirects).
struct Response {
    std::string url;  // where the response came from
    int statusCode = 0;
    HeaderFields headers;
    std::int64_t expectedContentLength = -1;  // -1 when the body length is not announced

    std::optional<std::string> value(std::string_view field) const { return headers.value(field); }
    bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
};

}  // namespace platform::net
