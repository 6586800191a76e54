#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// An error known only by a domain and a code, optionally caused by another error. Transport and HTTP
// failures are reported this way so that callers can classify them by (domain, code) instead of by text,
// and walk the chain of causes.
class DomainError : public Error {
public:
    static constexpr const char* httpDomain = "HTTP";

    DomainError(std::string domain, std::int64_t code, std::exception_ptr underlying = nullptr);
    DomainError(std::string domain, std::int64_t code, std::string description,
                std::exception_ptr underlying = nullptr);

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    // The error that caused this one; null when there is none.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }

    // The text of an error that carries no description of its own.
    static std::string genericDescription(const std::string& domain, std::int64_t code);

private:
    std::string domain_;
    std::int64_t code_;
    std::exception_ptr underlying_;
};

// The description of whatever an exception_ptr holds: what() of a std::exception, a fixed text otherwise.
std::string describeError(const std::exception_ptr& error);

}  // namespace vocalith
