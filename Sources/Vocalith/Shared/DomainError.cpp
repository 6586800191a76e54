/*
 * Builds domain-and-code errors with either a generic or a given description. It also turns an
 * exception_ptr into text by rethrowing the exception it holds.
 */
#include "Vocalith/Shared/DomainError.hpp"

#include <utility>

namespace vocalith {

DomainError::DomainError(std::string domain, std::int64_t code, std::exception_ptr underlying)
    : Error(genericDescription(domain, code)), domain_(std::move(domain)), code_(code),
      underlying_(std::move(underlying)) {}

DomainError::DomainError(std::string domain, std::int64_t code, std::string description,
                         std::exception_ptr underlying)
    : Error(std::move(description)), domain_(std::move(domain)), code_(code), underlying_(std::move(underlying)) {}

std::string DomainError::genericDescription(const std::string& domain, std::int64_t code) {
    // For example, domain "HTTP" with code 404 gives "The operation couldn't be completed. (HTTP
    // error 404.)".
    return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string describeError(const std::exception_ptr& error) {
    if (!error) return "Unknown error.";
    try {
        // Rethrowing is the only way to reach what the pointer holds. The catch clauses then use
        // what() for std::exception types and a fixed text for anything else.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

}  // namespace vocalith
