#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Accessibility/Desktop.hpp"
#include "Platform/Accessibility/Element.hpp"

namespace platform::accessibility {

class FakeDesktop;

// An element of a FakeDesktop: attributes, children and a way of failing, all changeable while others
// read it.
class FakeElement final : public Element {
public:
    // How reads of the element fail: `gone` fails every call as an invalid element; `cannotComplete` and
    // `failure` fail the multiple-attribute call with that status (single reads still work after
    // `failure`); `mismatch` answers the multiple call with a list of the wrong length.
    enum class Fault { none, gone, cannotComplete, failure, mismatch };

    AccessResult<std::vector<AttributeValue>> copyAttributeValues(const std::vector<std::string>& names) override;
    AccessResult<AttributeValue> copyAttributeValue(const std::string& name) override;
    AccessStatus setAttributeValue(const std::string& name, bool value) override;
    void setMessagingTimeout(double seconds) override;

    void setAttribute(const std::string& name, AttributeValue value);
    void removeAttribute(const std::string& name);
    void setFault(Fault fault);
    void setChildren(std::vector<std::shared_ptr<FakeElement>> children);
    // Multiple-attribute calls, single reads included, since creation.
    int reads() const;
    std::optional<double> messagingTimeout() const;

private:
    friend class FakeDesktop;
    struct Shared;
    explicit FakeElement(const std::shared_ptr<Shared>& shared);
    std::optional<AttributeValue> valueLocked(const std::string& name) const;
    void waitAsASlowApplication() const;

    std::shared_ptr<std::mutex> mutex_;
    std::weak_ptr<Shared> shared_;
    std::map<std::string, AttributeValue> attributes_;
    std::vector<std::shared_ptr<FakeElement>> children_;
    std::vector<std::string> settable_;
    Fault fault_ = Fault::none;
    int reads_ = 0;
    std::optional<double> timeout_;
};

// A desktop of applications described in JSON, for tests:
//   {"trusted": true, "apps": [{"id": "zoom", "pid": 7, "settable": ["AXManualAccessibility"],
//     "windows": [{"AXRole": "AXWindow", "AXTitle": "Zoom Meeting", "children": [...]}]}]}
// A node's keys that start with "AX" are its attributes (text, Boolean, number, list of texts, or
// {"opaque": true}); "children" lists its children; "name" lets a test find it with element(); "fault"
// is "gone", "cannotComplete", "failure" or "mismatch"; "settable" lists attributes that can be set.
class FakeDesktop final : public Desktop {
public:
    // Throws std::invalid_argument on text that is not such a description.
    static std::shared_ptr<FakeDesktop> fromJson(const std::string& text);
    static std::shared_ptr<FakeDesktop> fromFile(const std::filesystem::path& path);

    bool isProcessTrusted() override;
    std::vector<RunningApplication> runningApplications() override;
    ElementRef applicationElement(std::int32_t processIdentifier) override;

    void setTrusted(bool trusted);
    // How long every read of every element takes from now on, as with a slow application.
    void setReadDelay(std::chrono::milliseconds delay);
    // Replaces every application; the elements of the old ones are gone from then on.
    void load(const std::string& text);
    // The element given that "name", or null.
    std::shared_ptr<FakeElement> element(const std::string& name) const;
    std::shared_ptr<FakeElement> application(std::int32_t processIdentifier) const;

    // Every successful set of an attribute, in order: (process, attribute, value).
    struct Set {
        std::int32_t pid = 0;
        std::string attribute;
        bool value = false;
        bool operator==(const Set&) const = default;
    };
    std::vector<Set> sets() const;

private:
    FakeDesktop();
    std::shared_ptr<FakeElement::Shared> shared_;
};

}  // namespace platform::accessibility
