#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Accessibility/AttributeValue.hpp"

namespace platform::accessibility {

// A running application as the accessibility layer names it: the identifier it reports and its process.
struct RunningApplication {
    std::string bundleIdentifier;
    std::int32_t processIdentifier = 0;
    bool operator==(const RunningApplication&) const = default;
};

// The desktop's accessibility service: whether this process may read other applications, which ones
// run, and their root elements.
class Desktop {
public:
    virtual ~Desktop() = default;

    virtual bool isProcessTrusted() = 0;
    // In the desktop's own order.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // Null when no such process shows an accessible application.
    virtual ElementRef applicationElement(std::int32_t processIdentifier) = 0;

    std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier);
};

// The system's desktop, read over AT-SPI through a backend opened on first use. Trusted means that the
// accessibility bus answers; without the backend nothing is trusted.
std::shared_ptr<Desktop> systemDesktop();

}  // namespace platform::accessibility
