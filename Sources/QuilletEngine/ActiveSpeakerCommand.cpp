#include "QuilletEngine/ActiveSpeakerCommand.hpp"

#include <thread>

#include "QuilletEngine/AX.hpp"
#include "QuilletEngine/CallApplications.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Output.hpp"
#include "QuilletEngine/SpeakerText.hpp"

namespace quillet::ActiveSpeakerCommand {

namespace {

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
    const auto element = desktop.applicationElement(running.front().processIdentifier);
    if (element) {
        element->setMessagingTimeout(messagingTimeout);
        // Left on afterwards: the dump is a tool for building readers, run by hand.
        element->setAttributeValue("AXManualAccessibility", true);
        if (Browsers::ids().contains(app)) element->setAttributeValue("AXEnhancedUserInterface", true);
    }
    std::this_thread::sleep_for(settle);
    const std::vector<std::string> names = {"AXTitle", "AXDescription", "AXValue", "AXHelp",
                                            "AXIdentifier", "AXRole", "AXSubrole"};
    AX::walk(SpeakerNode(element), names, 60, 40000, [](const SpeakerNode&, const SpeakerSnapshot& snapshot, std::int64_t depth) {
        DumpLine line;
        line.depth = depth;
        line.role = snapshot.string("AXRole").value_or("");
        line.subrole = snapshot.string("AXSubrole");
        for (const auto& text : snapshot.texts()) line.texts.push_back(SpeakerText::prefix(text, dumpTextLength));
        Output::line(line);
        return true;
    });
}

}  // namespace quillet::ActiveSpeakerCommand
