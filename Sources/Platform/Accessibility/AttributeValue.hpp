#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace platform::accessibility {

class Element;
using ElementRef = std::shared_ptr<Element>;

// A value the platform returned that is none of the kinds below, including the placeholder that stands
// for an attribute that failed inside a multiple-attribute read.
struct Opaque {
    bool operator==(const Opaque&) const = default;
};

// An untyped attribute value: text, Boolean, number, a list of texts or a list of elements.
using AttributeValue =
    std::variant<Opaque, std::string, bool, double, std::vector<std::string>, std::vector<ElementRef>>;

}  // namespace platform::accessibility
