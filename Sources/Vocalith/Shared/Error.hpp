#pragma once

#include <exception>
#include <string>

namespace vocalith {

// Base of every error enumeration of the library. Derived classes carry an `enum class Kind` and
// their payload; the text is fixed at construction so `what()` never allocates.
class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

}  // namespace vocalith
