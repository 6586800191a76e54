/*
 * Connects the Desktop interface to AT-SPI through a backend function table that is looked up
 * again on every desktop call. A single AtspiDesktop hands out AtspiElements, each owning one
 * backend handle that it releases on destruction. Attribute reads go through a callback: the
 * backend passes a raw value to Sink::receive, which converts it to an AttributeValue and wraps
 * any element handles it carries in new AtspiElements. statusOf turns the backend's integer codes
 * into AccessStatus, and the bundle-identifier filter shared by every Desktop lives here too.
 */
#include <cstring>

#include "Platform/Accessibility/AccessibilityBackendApi.h"
#include "Platform/Accessibility/Desktop.hpp"
#include "Platform/Accessibility/Element.hpp"
#include "Platform/Backend/BackendTable.hpp"

namespace platform::accessibility {

// Filters the full list from the virtual runningApplications() by exact bundle identifier; entries
// are moved out of that temporary list, and no match gives an empty vector.
std::vector<RunningApplication> Desktop::runningApplications(const std::string& bundleIdentifier) {
    std::vector<RunningApplication> matching;
    for (auto& app : runningApplications()) {
        if (app.bundleIdentifier == bundleIdentifier) matching.push_back(std::move(app));
    }
    return matching;
}

namespace {

// Null when the backend cannot be opened: without it nothing can be read, which is "not trusted".
const QuilletAccessibilityBackendV1* backend() {
    // Only BackendUnavailable is caught; any other exception from opening the table reaches the
    // caller.
    try {
        return &openBackendTable<QuilletAccessibilityBackendV1>(QUILLET_AX_BACKEND_FILE, QUILLET_AX_BACKEND_SYMBOL,
                                                               QUILLET_AX_BACKEND_ABI);
    } catch (const BackendUnavailable&) {
        return nullptr;
    }
}

AccessStatus statusOf(int code) {
    // Codes outside QUILLET_AX_SUCCESS to QUILLET_AX_NO_VALUE become failure; codes inside are
    // cast straight across, so both enumerations must give each status the same number.
    if (code < QUILLET_AX_SUCCESS || code > QUILLET_AX_NO_VALUE) return AccessStatus::failure;
    return static_cast<AccessStatus>(code);
}

// Owns one backend handle; copying is deleted so that release runs once, in the destructor.
class AtspiElement final : public Element {
public:
    AtspiElement(const QuilletAccessibilityBackendV1& api, void* handle) : api_(api), handle_(handle) {}
    ~AtspiElement() override { api_.release(handle_); }
    AtspiElement(const AtspiElement&) = delete;
    AtspiElement& operator=(const AtspiElement&) = delete;

    AccessResult<std::vector<AttributeValue>> copyAttributeValues(const std::vector<std::string>& names) override {
        // AT-SPI has no multiple-attribute call: the element is asked once whether it still answers, and
        // an attribute that then fails becomes a placeholder, as the one-round-trip read would give it.
        // An application that stops answering fails the whole read as that one call would: otherwise
        // every attribute would wait out its own timeout. Other errors of one attribute (toolkits differ
        // in what they answer for a property they lack) leave a placeholder.
        const AccessStatus alive = statusOf(api_.ping(handle_));
        if (alive != AccessStatus::success) return AccessResult<std::vector<AttributeValue>>::error(alive);
        std::vector<AttributeValue> values;
        values.reserve(names.size());
        for (const auto& name : names) {
            auto one = copyAttributeValue(name);
            if (one.status == AccessStatus::cannotComplete) {
                return AccessResult<std::vector<AttributeValue>>::error(one.status);
            }
            // For names {"AXTitle", "AXRole"} where the role read fails with failure, the result
            // is success with {title, Opaque{}}.
            values.push_back(one.value ? std::move(*one.value) : AttributeValue{Opaque{}});
        }
        return AccessResult<std::vector<AttributeValue>>::ok(std::move(values));
    }

    AccessResult<AttributeValue> copyAttributeValue(const std::string& name) override {
        // The sink lives on this call's stack, so a value reaches it only while copyAttribute is
        // running.
        Sink sink{this, std::nullopt};
        const AccessStatus status = statusOf(api_.copyAttribute(handle_, name.c_str(), &Sink::receive, &sink));
        // A success that delivered no value is reported as failure, so callers never see ok
        // without a value.
        if (status != AccessStatus::success || !sink.value) {
            return AccessResult<AttributeValue>::error(status == AccessStatus::success ? AccessStatus::failure : status);
        }
        return AccessResult<AttributeValue>::ok(std::move(*sink.value));
    }

    AccessStatus setAttributeValue(const std::string& name, bool value) override {
        return statusOf(api_.setBoolean(handle_, name.c_str(), value ? 1 : 0));
    }

    // setTimeout takes no handle, so the timeout applies to the backend as a whole rather than to
    // this element alone.
    void setMessagingTimeout(double seconds) override { api_.setTimeout(seconds); }

private:
    struct Sink {
        AtspiElement* owner;
        std::optional<AttributeValue> value;

        static void receive(void* context, const QuilletAxValue* raw) {
            auto* sink = static_cast<Sink*>(context);
            const auto& api = sink->owner->api_;
            // References handed over are owned from here on, whatever happens to the value.
            std::vector<ElementRef> elements;
            // Handles are wrapped before anything else, so each one is owned and later released
            // even when this value is dropped, as on a second delivery or a non-element kind.
            for (size_t i = 0; raw->elements && i < raw->elementCount; ++i) {
                if (raw->elements[i]) elements.push_back(std::make_shared<AtspiElement>(api, raw->elements[i]));
            }
            // Later deliveries in the same call only get their element handles released.
            if (sink->value) return;  // one value per call
            switch (raw->kind) {
                case QUILLET_AX_VALUE_TEXT:
                    // A null text pointer reads as empty text.
                    sink->value = std::string(raw->text ? raw->text : "");
                    break;
                case QUILLET_AX_VALUE_BOOLEAN:
                    sink->value = raw->boolean != 0;
                    break;
                case QUILLET_AX_VALUE_NUMBER:
                    sink->value = raw->number;
                    break;
                case QUILLET_AX_VALUE_TEXTS: {
                    std::vector<std::string> texts;
                    // Null entries become empty strings, and a null list gives an empty vector.
                    for (size_t i = 0; raw->texts && i < raw->textCount; ++i) {
                        texts.emplace_back(raw->texts[i] ? raw->texts[i] : "");
                    }
                    sink->value = std::move(texts);
                    break;
                }
                case QUILLET_AX_VALUE_ELEMENTS:
                    sink->value = std::move(elements);
                    break;
                // Kinds this switch does not know become Opaque.
                default:
                    sink->value = Opaque{};
            }
        }
    };

    const QuilletAccessibilityBackendV1& api_;
    void* handle_;
};

class AtspiDesktop final : public Desktop {
public:
    bool isProcessTrusted() override {
        const auto* api = backend();
        // No backend, or any answer from busReachable other than exactly 1, counts as not trusted.
        return api && api->busReachable() == 1;
    }

    std::vector<RunningApplication> runningApplications() override {
        std::vector<RunningApplication> apps;
        const auto* api = backend();
        if (!api) return apps;
        // The callback's context is the local vector; a null name is stored as empty text.
        api->applications(
            [](void* context, const char* name, std::int32_t pid) {
                static_cast<std::vector<RunningApplication>*>(context)->push_back({name ? name : "", pid});
            },
            &apps);
        return apps;
    }

    ElementRef applicationElement(std::int32_t processIdentifier) override {
        const auto* api = backend();
        if (!api) return nullptr;
        void* handle = api->applicationElement(processIdentifier);
        // A null handle from the backend gives a null ElementRef rather than an element.
        if (!handle) return nullptr;
        return std::make_shared<AtspiElement>(*api, handle);
    }
};

}  // namespace

std::shared_ptr<Desktop> systemDesktop() {
    // A function-local static is built once on the first call, thread-safely by the language, and
    // every caller shares it.
    static const auto desktop = std::make_shared<AtspiDesktop>();
    return desktop;
}

}  // namespace platform::accessibility
