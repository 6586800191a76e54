#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Accessibility/Element.hpp"

namespace quillet {

struct SpeakerSnapshot;

// One readable interface element of another application: the one way the watcher, the readers and the
// tree dump see other applications.
class SpeakerNode {
public:
    explicit SpeakerNode(platform::accessibility::ElementRef element) : element_(std::move(element)) {}

    // The named attributes (and the children when asked) in one round trip; none when the element can no
    // longer be read. Never fails otherwise.
    std::optional<SpeakerSnapshot> read(const std::vector<std::string>& names, bool children) const;

    const platform::accessibility::ElementRef& element() const { return element_; }

private:
    platform::accessibility::ElementRef element_;
};

// What one read returned.
struct SpeakerSnapshot {
    std::vector<SpeakerNode> children;
    std::map<std::string, platform::accessibility::AttributeValue> values;

    // The non-blank label texts of AX::textAttributes, trimmed, in that order (equal texts all kept).
    std::vector<std::string> texts() const;
    // One attribute's text, trimmed; none when missing, not text or blank.
    std::optional<std::string> string(const std::string& name) const;
};

}  // namespace quillet
