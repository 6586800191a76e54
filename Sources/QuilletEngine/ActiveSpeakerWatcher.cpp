/*
 * Drives a SpeakerTracker on the watcher's serial queue. start() builds the tracker with a World
 * of callbacks, then tick() runs a scan and reschedules itself after the delay the tracker
 * returns, or 5 seconds while untrusted. The callbacks list the claimed running applications, read
 * their windows through StoppableElement wrappers and prepare each process once. emit remembers
 * the last event, so stopOnQueue can close with an empty name list. stop() arms a two-second
 * deadline before waiting on the queue. Once it passes, wrapped reads and World callbacks yield
 * nothing and tracker reports are dropped.
 */
#include "QuilletEngine/ActiveSpeakerWatcher.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "QuilletEngine/AX.hpp"
#include "QuilletEngine/CallApplications.hpp"
#include "QuilletEngine/SideFile.hpp"

namespace quillet {

namespace ax = platform::accessibility;

// How long stop() lets a scan in progress run on before abandoning it.
constexpr std::chrono::seconds stopGrace{2};

struct ActiveSpeakerWatcher::StopDeadline {
    // Stored as a raw tick count so it fits in an atomic; starting at the maximum keeps passed()
    // false until start() is called.
    std::atomic<std::chrono::steady_clock::rep> at{std::chrono::steady_clock::duration::max().count()};

    void start() {
        at.store((std::chrono::steady_clock::now() + stopGrace).time_since_epoch().count());
    }
    // With stop() called at time t, passed() turns true from t plus two seconds on, for every
    // thread that reads it.
    bool passed() const { return std::chrono::steady_clock::now().time_since_epoch().count() >= at.load(); }
};

namespace {

constexpr double activeSpeakerWatcherMessagingTimeout = 0.25;
constexpr double untrustedDelay = 5;

}  // namespace

// An element as the readers see it, with every element it hands out wrapped alike: once the watcher's
// stop deadline has passed, each read fails as if the element were gone.
class ActiveSpeakerWatcher::StoppableElement final : public ax::Element {
public:
    StoppableElement(ax::ElementRef inner, std::shared_ptr<const StopDeadline> stopping)
        : inner_(std::move(inner)), stopping_(std::move(stopping)) {}

    // A null element stays null, so callers' null checks still apply after wrapping.
    static ax::ElementRef wrap(ax::ElementRef element, const std::shared_ptr<const StopDeadline>& stopping) {
        if (!element) return element;
        return std::make_shared<StoppableElement>(std::move(element), stopping);
    }

    ax::AccessResult<std::vector<ax::AttributeValue>> copyAttributeValues(const std::vector<std::string>& names) override {
        if (stopping_->passed()) return ax::AccessResult<std::vector<ax::AttributeValue>>::error(ax::AccessStatus::invalidElement);
        auto result = inner_->copyAttributeValues(names);
        if (result.value) {
            // Every element in a returned list is wrapped too, so children and windows reached
            // through this element also fail after the deadline.
            for (auto& value : *result.value) wrapElements(value);
        }
        return result;
    }
    ax::AccessResult<ax::AttributeValue> copyAttributeValue(const std::string& name) override {
        if (stopping_->passed()) return ax::AccessResult<ax::AttributeValue>::error(ax::AccessStatus::invalidElement);
        auto result = inner_->copyAttributeValue(name);
        if (result.value) wrapElements(*result.value);
        return result;
    }
    // Writes and the timeout setting pass straight through, with no deadline check.
    ax::AccessStatus setAttributeValue(const std::string& name, bool value) override {
        return inner_->setAttributeValue(name, value);
    }
    void setMessagingTimeout(double seconds) override { inner_->setMessagingTimeout(seconds); }

private:
    void wrapElements(ax::AttributeValue& value) const {
        if (auto* list = std::get_if<std::vector<ax::ElementRef>>(&value)) {
            for (auto& element : *list) element = wrap(std::move(element), stopping_);
        }
    }

    ax::ElementRef inner_;
    std::shared_ptr<const StopDeadline> stopping_;
};

ActiveSpeakerWatcher::ActiveSpeakerWatcher(Private, Clock::time_point startedAt, SpeakerReaders readers,
                                           OnEvent onEvent, std::shared_ptr<ax::Desktop> desktop)
    : startedAt_(startedAt),
      readers_(std::move(readers)),
      onEvent_(std::move(onEvent)),
      desktop_(std::move(desktop)),
      stopDeadline_(std::make_shared<StopDeadline>()) {}

std::shared_ptr<ActiveSpeakerWatcher> ActiveSpeakerWatcher::create(Clock::time_point startedAt, SpeakerReaders readers,
                                                                   OnEvent onEvent, std::shared_ptr<ax::Desktop> desktop) {
    return std::make_shared<ActiveSpeakerWatcher>(Private{}, startedAt, std::move(readers), std::move(onEvent),
                                                  std::move(desktop));
}

std::shared_ptr<ActiveSpeakerWatcher> ActiveSpeakerWatcher::toFile(const std::filesystem::path& folder,
                                                                   Clock::time_point startedAt,
                                                                   std::shared_ptr<ax::Desktop> desktop) {
    // No watcher when there is no desktop, the process is untrusted, or the side file cannot be
    // opened.
    if (!desktop || !desktop->isProcessTrusted()) return nullptr;
    const auto file = SideFile::open(folder / "speakers.jsonl");
    if (!file) return nullptr;
    return create(startedAt, defaultReaders(),
                  [file](const SpeakerEvent& event) { file->appendLine(encodeJson(event)); }, std::move(desktop));
}

ActiveSpeakerWatcher::~ActiveSpeakerWatcher() {
    // A watcher dropped while running still gives the applications' switches back.
    if (running_ || !turnedOn_.empty()) {
        // Runs the same teardown as stop(), but without arming the deadline first.
        queue_.sync([this] { stopOnQueue(); });
    }
}

void ActiveSpeakerWatcher::start() {
    std::weak_ptr<ActiveSpeakerWatcher> weak = weak_from_this();
    // Captures a weak pointer, so a start still queued when the watcher is dropped does nothing.
    queue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->running_ = true;
        std::weak_ptr<ActiveSpeakerWatcher> inner = weak;
        // The tracker's report callback also holds only a weak pointer. It drops reports once the
        // deadline has passed and stamps each one with milliseconds since startedAt_.
        self->tracker_ = std::make_shared<SpeakerTracker>(
            self->readers_, self->world(), [inner](const std::string& app, const std::vector<std::string>& names) {
                auto watcher = inner.lock();
                if (watcher && !watcher->stopDeadline_->passed()) watcher->emit({watcher->sinceStart(), app, names});
            });
        // The first scan runs at once on the queue; later ones are scheduled by tick itself.
        self->tick();
    });
}

void ActiveSpeakerWatcher::stop() {
    // Armed before waiting, so a scan that holds the queue sees its reads fail after two seconds
    // and the wait can end.
    stopDeadline_->start();
    // On the queue itself (from an event handler) the work runs at once instead of waiting on itself.
    queue_.sync([this] { stopOnQueue(); });
}

void ActiveSpeakerWatcher::stopOnQueue() {
    running_ = false;
    tracker_.reset();
    // A closing event is sent only if the last one named someone; after a last event naming one
    // person, an event with an empty list follows.
    if (last_ && !last_->names.empty()) emit({sinceStart(), last_->app, {}});
    // Only switches this watcher turned on are set back to false, in the order they were turned
    // on.
    for (const auto& [element, attribute] : turnedOn_) element->setAttributeValue(attribute, false);
    turnedOn_.clear();
}

void ActiveSpeakerWatcher::tick() {
    // A tick scheduled before stop() may still fire afterwards; it ends here.
    if (!running_ || !tracker_) return;
    const auto tracker = tracker_;
    // While untrusted, no scan runs and the next try comes 5 seconds later.
    const double delay = desktop_->isProcessTrusted() ? tracker->tick() : untrustedDelay;
    // Checked again because an event handler may have stopped the watcher during the scan.
    if (running_) scheduleTick(weak_from_this(), delay);
}

void ActiveSpeakerWatcher::scheduleTick(const std::weak_ptr<ActiveSpeakerWatcher>& weak, double delaySeconds) {
    auto self = weak.lock();
    if (!self) return;
    // Delays come from measured durations; a broken clock must not make one endless or negative.
    const double seconds = std::isfinite(delaySeconds) ? std::clamp(delaySeconds, 0.0, 60.0) : untrustedDelay;
    self->queue_.asyncAfter(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds)),
                            [weak] {
                                if (auto watcher = weak.lock()) watcher->tick();
                            });
}

SpeakerTracker::World ActiveSpeakerWatcher::world() {
    std::weak_ptr<ActiveSpeakerWatcher> weak = weak_from_this();
    SpeakerTracker::World world;
    world.running = [weak] {
        std::vector<SpeakerTracker::RunningApp> apps;
        auto self = weak.lock();
        // After the deadline no applications are listed, so a scan in progress finds nothing more
        // to read.
        if (!self || self->stopDeadline_->passed()) return apps;
        for (const auto& app : self->desktop_->runningApplications()) {
            // An application counts only when some non-null reader claims its bundle identifier.
            const bool claimed = std::any_of(self->readers_.begin(), self->readers_.end(), [&](const auto& reader) {
                return reader && reader->bundleIDs().contains(app.bundleIdentifier);
            });
            if (claimed) apps.push_back({app.bundleIdentifier, app.processIdentifier});
        }
        return apps;
    };
    world.windows = [weak](const SpeakerTracker::RunningApp& app) {
        auto self = weak.lock();
        if (!self || self->stopDeadline_->passed()) return std::vector<SpeakerNode>{};
        const auto element = self->desktop_->applicationElement(app.pid);
        if (element) element->setMessagingTimeout(activeSpeakerWatcherMessagingTimeout);
        // Wrapping makes every read below these windows fail once the deadline passes.
        return AX::windows(StoppableElement::wrap(element, self->stopDeadline_));
    };
    world.prepare = [weak](const SpeakerTracker::RunningApp& app) {
        auto self = weak.lock();
        // False once the watcher is gone.
        return self && self->prepare(app);
    };
    world.now = [] {
        // Seconds on the steady clock, so the tracker's measured durations are unaffected by
        // changes to the wall clock.
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    return world;
}

bool ActiveSpeakerWatcher::prepare(const SpeakerTracker::RunningApp& app) {
    // Each process is prepared once, even when switching failed or it had no element: true the
    // first time, false after.
    if (prepared_.contains(app.pid)) return false;
    prepared_.insert(app.pid);
    const auto element = desktop_->applicationElement(app.pid);
    if (!element) return true;
    element->setMessagingTimeout(activeSpeakerWatcherMessagingTimeout);
    std::vector<std::string> attributes = {"AXManualAccessibility"};
    if (Browsers::ids().contains(app.id)) attributes.push_back("AXEnhancedUserInterface");
    for (const auto& attribute : attributes) {
        const auto current = element->copyAttributeValue(attribute);
        // An attribute already true is left alone and not recorded, so stopping never switches off
        // what the application had on by itself.
        if (current.value && *current.value == ax::AttributeValue{true}) continue;
        if (element->setAttributeValue(attribute, true) == ax::AccessStatus::success) {
            // Recorded only when the write succeeded, so stopping sets back only what actually
            // changed.
            turnedOn_.emplace_back(element, attribute);
        }
    }
    return true;
}

std::int64_t ActiveSpeakerWatcher::milliseconds(Clock::duration elapsed) {
    // Integer duration arithmetic truncates toward zero and cannot overflow a 64-bit count.
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// Measured on the system clock from startedAt_; for example 1.9996 seconds elapsed gives 1999.
std::int64_t ActiveSpeakerWatcher::sinceStart() const { return milliseconds(Clock::now() - startedAt_); }

void ActiveSpeakerWatcher::emit(SpeakerEvent event) {
    // Stored even without a handler, so the closing event in stopOnQueue still works.
    last_ = event;
    if (onEvent_) onEvent_(event);
}

}  // namespace quillet
