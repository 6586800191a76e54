#pragma once

#include <string>

#include "Platform/Net/HeaderFields.hpp"

namespace platform::net {

// One HTTP request. The time-out is an idle limit: the transfer fails when nothing arrives for that long.
struct Request {
    std::string url;
    std::string method = "GET";
    HeaderFields headers;
    double timeoutInterval = 60;  // seconds

    Request() = default;
    explicit Request(std::string url, double timeoutInterval = 60) : url(std::move(url)), timeoutInterval(timeoutInterval) {}

    void setValue(std::string value, std::string_view field) { headers.set(field, std::move(value)); }
};

}  // namespace platform::net
