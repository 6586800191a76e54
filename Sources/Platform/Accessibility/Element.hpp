#pragma once

#include <string>
#include <vector>

#include "Platform/Accessibility/AccessStatus.hpp"
#include "Platform/Accessibility/AttributeValue.hpp"

namespace platform::accessibility {

// One interface element of another application. Calls block until the application answers or the
// messaging timeout passes. Not for concurrent use.
class Element {
public:
    virtual ~Element() = default;

    // Every named attribute in one round trip. On success the list holds one entry per name, an Opaque
    // placeholder where that attribute failed.
    virtual AccessResult<std::vector<AttributeValue>> copyAttributeValues(const std::vector<std::string>& names) = 0;
    virtual AccessResult<AttributeValue> copyAttributeValue(const std::string& name) = 0;
    virtual AccessStatus setAttributeValue(const std::string& name, bool value) = 0;
    // How long each request to this element's application may take.
    virtual void setMessagingTimeout(double seconds) = 0;
};

}  // namespace platform::accessibility
