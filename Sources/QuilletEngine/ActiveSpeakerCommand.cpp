/*
 * Runs the "ax-dump" and "active-speaker" commands. dump checks trust, takes the first running
 * instance of the application named by "--app" and switches its tree on. It waits `settle`, then
 * walks at most 60 levels and 40000 nodes, printing one DumpLine for each readable element. watch
 * runs an ActiveSpeakerWatcher over the default readers, printing each event. It polls a flag that
 * the control reader clears on "stop".
 */
#include "QuilletEngine/ActiveSpeakerCommand.hpp"

#include <atomic>
#include <thread>

#include "QuilletEngine/AX.hpp"
#include "QuilletEngine/ActiveSpeakerWatcher.hpp"
#include "QuilletEngine/Capture.hpp"
#include "QuilletEngine/CallApplications.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Output.hpp"
#include "QuilletEngine/SpeakerText.hpp"

namespace quillet::ActiveSpeakerCommand {

namespace {

// Seconds that each call into the target application may take, set on its element before anything
// is read.
constexpr double messagingTimeout = 0.25;
constexpr std::size_t dumpTextLength = 160;

EngineError notTrusted() { return EngineError::notTrusted("Accessibility is off for the app that runs this."); }

}  // namespace

void dump(const Args& args) { dump(args, *platform::accessibility::systemDesktop()); }

void dump(const Args& args, platform::accessibility::Desktop& desktop, std::chrono::milliseconds settle) {
    if (!desktop.isProcessTrusted()) throw notTrusted();
    const std::string app = args.required("--app");
    const auto running = desktop.runningApplications(app);
    if (running.empty()) throw EngineError::inputUnreadable(app + " isn't running");
    // When several processes match, only the first one listed is dumped.
    const auto element = desktop.applicationElement(running.front().processIdentifier);
    if (element) {
        element->setMessagingTimeout(messagingTimeout);
        // Left on afterwards: the dump is a tool for building readers, run by hand.
        element->setAttributeValue("AXManualAccessibility", true);
        // Applications listed by Browsers::ids() also get "AXEnhancedUserInterface" switched on,
        // next to the manual switch.
        if (Browsers::ids().contains(app)) element->setAttributeValue("AXEnhancedUserInterface", true);
    }
    std::this_thread::sleep_for(settle);
    const std::vector<std::string> names = {"AXTitle", "AXDescription", "AXValue", "AXHelp",
                                            "AXIdentifier", "AXRole", "AXSubrole"};
    // The visitor always returns true, so every readable node down to depth 60 is descended into
    // until 40000 nodes have been taken.
    AX::walk(SpeakerNode(element), names, 60, 40000, [](const SpeakerNode&, const SpeakerSnapshot& snapshot, std::int64_t depth) {
        DumpLine line;
        line.depth = depth;
        line.role = snapshot.string("AXRole").value_or("");
        line.subrole = snapshot.string("AXSubrole");
        // Each text is cut to its first 160 by SpeakerText::prefix, to keep dump lines short.
        for (const auto& text : snapshot.texts()) line.texts.push_back(SpeakerText::prefix(text, dumpTextLength));
        Output::line(line);
        return true;
    });
}

void watch() { watch(platform::accessibility::systemDesktop()); }

void watch(const std::shared_ptr<platform::accessibility::Desktop>& desktop) {
    if (!desktop->isProcessTrusted()) throw notTrusted();
    // Shared with the control thread, which may outlive this call.
    auto keepRunning = std::make_shared<std::atomic<bool>>(true);
    readControl([keepRunning](const std::string& line) {
        // Any other line is ignored.
        if (line == "stop") keepRunning->store(false);
    });
    auto watcher = ActiveSpeakerWatcher::create(
        std::chrono::system_clock::now(), defaultReaders(), [](const SpeakerEvent& event) { Output::line(event); },
        desktop);
    watcher->start();
    while (keepRunning->load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Sends the closing event and switches the applications back off before the command returns.
    watcher->stop();
}

}  // namespace quillet::ActiveSpeakerCommand
