#include "Platform/Accessibility/FakeDesktop.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace platform::accessibility {

// named is filled from "name" keys. all holds every element built, so a reload can mark them gone.
// pidOf holds only application roots.
struct FakeElement::Shared {
    // Elements hold the lock but not the desktop, which holds them.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    bool trusted = true;
    struct App {
        RunningApplication running;
        std::shared_ptr<FakeElement> element;
    };
    std::vector<App> apps;
    std::map<std::string, std::shared_ptr<FakeElement>> named;
    std::vector<std::shared_ptr<FakeElement>> all;
    std::vector<FakeDesktop::Set> sets;
    std::map<const FakeElement*, std::int32_t> pidOf;
    // Applied before each read by any element of this desktop.
    std::chrono::milliseconds readDelay{0};
};

namespace {

using json = nlohmann::json;

// JSON numbers always become double. An object whose "opaque" is true becomes Opaque. Arrays must
// hold only strings, since element lists come only from "children". null and any other object
// throw.
AttributeValue valueFrom(const json& value, const std::string& name) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>();
    if (value.is_object() && value.value("opaque", false)) return Opaque{};
    if (value.is_array()) {
        std::vector<std::string> texts;
        for (const auto& item : value) {
            if (!item.is_string()) throw std::invalid_argument("attribute " + name + " holds a list that is not of texts");
            texts.push_back(item.get<std::string>());
        }
        return texts;
    }
    throw std::invalid_argument("attribute " + name + " has a value of no known kind");
}

FakeElement::Fault faultFrom(const std::string& text) {
    if (text == "gone") return FakeElement::Fault::gone;
    if (text == "cannotComplete") return FakeElement::Fault::cannotComplete;
    if (text == "failure") return FakeElement::Fault::failure;
    if (text == "mismatch") return FakeElement::Fault::mismatch;
    throw std::invalid_argument("unknown fault " + text);
}

}  // namespace

// The element keeps the mutex alive on its own and Shared only weakly, so it still locks safely
// after the desktop is gone.
FakeElement::FakeElement(const std::shared_ptr<Shared>& shared) : mutex_(shared->mutex), shared_(shared) {}

// The delay is read under the lock but slept without it, so other threads are not held up; it
// happens before the read takes the lock.
void FakeElement::waitAsASlowApplication() const {
    std::chrono::milliseconds delay{0};
    if (const auto shared = shared_.lock()) {
        std::lock_guard guard(*mutex_);
        delay = shared->readDelay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

AccessResult<std::vector<AttributeValue>> FakeElement::copyAttributeValues(const std::vector<std::string>& names) {
    waitAsASlowApplication();
    std::lock_guard guard(*mutex_);
    ++reads_;
    switch (fault_) {
        // A gone element answers invalidElement, like an element whose application has vanished.
        case Fault::gone: return AccessResult<std::vector<AttributeValue>>::error(AccessStatus::invalidElement);
        case Fault::cannotComplete:
            return AccessResult<std::vector<AttributeValue>>::error(AccessStatus::cannotComplete);
        case Fault::failure: return AccessResult<std::vector<AttributeValue>>::error(AccessStatus::failure);
        // mismatch answers a single Opaque whatever the number of names, so the list's length
        // differs from names.size().
        case Fault::mismatch: return AccessResult<std::vector<AttributeValue>>::ok({Opaque{}});
        case Fault::none: break;
    }
    std::vector<AttributeValue> values;
    // A name with no value becomes an Opaque placeholder, keeping one entry per name.
    for (const auto& name : names) values.push_back(valueLocked(name).value_or(Opaque{}));
    return AccessResult<std::vector<AttributeValue>>::ok(std::move(values));
}

AccessResult<AttributeValue> FakeElement::copyAttributeValue(const std::string& name) {
    waitAsASlowApplication();
    std::lock_guard guard(*mutex_);
    ++reads_;
    // Only gone and cannotComplete affect single reads; failure and mismatch reach valueLocked as
    // if no fault were set.
    if (fault_ == Fault::gone) return AccessResult<AttributeValue>::error(AccessStatus::invalidElement);
    if (fault_ == Fault::cannotComplete) return AccessResult<AttributeValue>::error(AccessStatus::cannotComplete);
    auto value = valueLocked(name);
    if (!value) return AccessResult<AttributeValue>::error(AccessStatus::noValue);
    return AccessResult<AttributeValue>::ok(std::move(*value));
}

std::optional<AttributeValue> FakeElement::valueLocked(const std::string& name) const {
    // AXChildren always comes from children_, ignoring any attribute of that name. AXWindows uses
    // a stored attribute if one exists; otherwise it gives the children, but only on application
    // roots while Shared is alive.
    if (name == "AXChildren" || (name == "AXWindows" && !attributes_.contains(name))) {
        const auto shared = shared_.lock();
        if (name == "AXWindows" && (!shared || !shared->pidOf.contains(this))) return std::nullopt;
        std::vector<ElementRef> children(children_.begin(), children_.end());
        return AttributeValue{std::move(children)};
    }
    const auto found = attributes_.find(name);
    if (found == attributes_.end()) return std::nullopt;
    return found->second;
}

// Sets neither wait nor count as reads. They honour only the gone fault, and only names listed in
// settable_ are accepted.
AccessStatus FakeElement::setAttributeValue(const std::string& name, bool value) {
    std::lock_guard guard(*mutex_);
    if (fault_ == Fault::gone) return AccessStatus::invalidElement;
    if (std::find(settable_.begin(), settable_.end(), name) == settable_.end()) return AccessStatus::unsupported;
    attributes_[name] = value;
    if (const auto shared = shared_.lock()) {
        const auto pid = shared->pidOf.find(this);
        // Elements that are not application roots are recorded with process id 0. Once Shared is
        // gone the set still succeeds but is not recorded.
        shared->sets.push_back({pid == shared->pidOf.end() ? 0 : pid->second, name, value});
    }
    return AccessStatus::success;
}

void FakeElement::setMessagingTimeout(double seconds) {
    std::lock_guard guard(*mutex_);
    // Stored only, so messagingTimeout can report it; reads ignore it.
    timeout_ = seconds;
}

void FakeElement::setAttribute(const std::string& name, AttributeValue value) {
    std::lock_guard guard(*mutex_);
    attributes_[name] = std::move(value);
}

void FakeElement::removeAttribute(const std::string& name) {
    std::lock_guard guard(*mutex_);
    attributes_.erase(name);
}

void FakeElement::setFault(Fault fault) {
    std::lock_guard guard(*mutex_);
    fault_ = fault;
}

void FakeElement::setChildren(std::vector<std::shared_ptr<FakeElement>> children) {
    std::lock_guard guard(*mutex_);
    children_ = std::move(children);
}

int FakeElement::reads() const {
    std::lock_guard guard(*mutex_);
    return reads_;
}

std::optional<double> FakeElement::messagingTimeout() const {
    std::lock_guard guard(*mutex_);
    return timeout_;
}

FakeDesktop::FakeDesktop() : shared_(std::make_shared<FakeElement::Shared>()) {}

std::shared_ptr<FakeDesktop> FakeDesktop::fromJson(const std::string& text) {
    std::shared_ptr<FakeDesktop> desktop(new FakeDesktop());
    desktop->load(text);
    return desktop;
}

std::shared_ptr<FakeDesktop> FakeDesktop::fromFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    // An unreadable file throws invalid_argument before any parsing.
    if (!file) throw std::invalid_argument("cannot read " + path.string());
    std::stringstream text;
    text << file.rdbuf();
    return fromJson(text.str());
}

void FakeDesktop::load(const std::string& text) {
    // Parsing without exceptions turns malformed text into a discarded value, which the check
    // below reports as invalid_argument.
    const json document = json::parse(text, nullptr, false);
    if (!document.is_object()) throw std::invalid_argument("a fake desktop is a JSON object");

    // Built before taking the lock: elements are made here and only then handed over.
    auto& shared = shared_;
    std::vector<FakeElement::Shared::App> apps;
    std::map<std::string, std::shared_ptr<FakeElement>> named;
    std::vector<std::shared_ptr<FakeElement>> all;
    std::map<const FakeElement*, std::int32_t> pidOf;

    // Recursive, with depth counted from the application root; deeper than 500 throws. A throw
    // anywhere leaves the current desktop untouched, because nothing is handed over until the end.
    std::function<std::shared_ptr<FakeElement>(const json&, int)> build = [&](const json& node, int depth) {
        if (!node.is_object()) throw std::invalid_argument("a fake element is a JSON object");
        if (depth > 500) throw std::invalid_argument("fake tree too deep");
        std::shared_ptr<FakeElement> element(new FakeElement(shared));
        all.push_back(element);
        for (const auto& [key, value] : node.items()) {
            // Keys starting with "AX" become attributes, and unknown keys are ignored. A
            // "children" value that is not a list of objects makes build throw.
            if (key.starts_with("AX")) {
                element->attributes_[key] = valueFrom(value, key);
            } else if (key == "children") {
                for (const auto& child : value) element->children_.push_back(build(child, depth + 1));
            } else if (key == "name") {
                // A repeated name keeps the element built last.
                named[value.get<std::string>()] = element;
            } else if (key == "fault") {
                element->fault_ = faultFrom(value.get<std::string>());
            } else if (key == "settable") {
                element->settable_ = value.get<std::vector<std::string>>();
            }
        }
        return element;
    };

    // A document without "apps" gives a desktop with no applications.
    for (const auto& app : document.value("apps", json::array())) {
        // id and pid describe the running application, not the root element, and "windows" is read
        // as the root's children.
        json root = app;
        root.erase("id");
        root.erase("pid");
        if (root.contains("windows")) {
            root["children"] = root["windows"];
            root.erase("windows");
        }
        auto element = build(root, 0);
        // A missing id or pid makes at() throw, as does one of the wrong type.
        const RunningApplication running{app.at("id").get<std::string>(), app.at("pid").get<std::int32_t>()};
        pidOf[element.get()] = running.processIdentifier;
        apps.push_back({running, element});
    }

    std::lock_guard guard(*shared_->mutex);
    // Elements from the previous load are marked gone, so references still held answer
    // invalidElement.
    for (auto& old : shared_->all) old->fault_ = FakeElement::Fault::gone;
    // Trust defaults to true when the document does not set it.
    shared_->trusted = document.value("trusted", true);
    shared_->apps = std::move(apps);
    shared_->named = std::move(named);
    shared_->all = std::move(all);
    shared_->pidOf = std::move(pidOf);
}

bool FakeDesktop::isProcessTrusted() {
    std::lock_guard guard(*shared_->mutex);
    return shared_->trusted;
}

// A copy in load order.
std::vector<RunningApplication> FakeDesktop::runningApplications() {
    std::lock_guard guard(*shared_->mutex);
    std::vector<RunningApplication> running;
    for (const auto& app : shared_->apps) running.push_back(app.running);
    return running;
}

ElementRef FakeDesktop::applicationElement(std::int32_t processIdentifier) {
    return application(processIdentifier);
}

// The first application with that process id wins; none gives null.
std::shared_ptr<FakeElement> FakeDesktop::application(std::int32_t processIdentifier) const {
    std::lock_guard guard(*shared_->mutex);
    for (const auto& app : shared_->apps) {
        if (app.running.processIdentifier == processIdentifier) return app.element;
    }
    return nullptr;
}

void FakeDesktop::setReadDelay(std::chrono::milliseconds delay) {
    std::lock_guard guard(*shared_->mutex);
    shared_->readDelay = delay;
}

void FakeDesktop::setTrusted(bool trusted) {
    std::lock_guard guard(*shared_->mutex);
    shared_->trusted = trusted;
}

std::shared_ptr<FakeElement> FakeDesktop::element(const std::string& name) const {
    std::lock_guard guard(*shared_->mutex);
    const auto found = shared_->named.find(name);
    return found == shared_->named.end() ? nullptr : found->second;
}

// A copy, so later sets do not change the result.
std::vector<FakeDesktop::Set> FakeDesktop::sets() const {
    std::lock_guard guard(*shared_->mutex);
    return shared_->sets;
}

}  // namespace platform::accessibility
