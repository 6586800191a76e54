#include "QuilletEngine/ScreenReader.hpp"

#include "Platform/Accessibility/Desktop.hpp"
#include "QuilletEngine/CallApplications.hpp"
#include "QuilletEngine/SpeakerReader.hpp"

namespace quillet {

namespace vision = platform::vision;

std::map<std::int32_t, std::string> ScreenReader::applicationNames() {
    std::map<std::int32_t, std::string> names;
    try {
        const auto desktop = platform::accessibility::systemDesktop();
        if (!desktop || !desktop->isProcessTrusted()) return names;
        for (const auto& app : desktop->runningApplications()) {
            if (app.processIdentifier > 0 && !app.bundleIdentifier.empty()) {
                names.emplace(app.processIdentifier, app.bundleIdentifier);
            }
        }
    } catch (const std::exception&) {
        names.clear();  // without the bus, windows go by their class
    }
    return names;
}

std::optional<std::string> ScreenReader::application(const vision::Window& window,
                                                     const std::map<std::int32_t, std::string>& names) {
    if (const auto found = names.find(window.processIdentifier);
        window.processIdentifier > 0 && found != names.end()) {
        return found->second;
    }
    if (window.className && !window.className->empty()) return window.className;
    return std::nullopt;
}

std::set<std::string> ScreenReader::callApplications() {
    std::set<std::string> applications;
    for (const auto& reader : defaultReaders()) applications.insert(reader->bundleIDs().begin(), reader->bundleIDs().end());
    for (const auto& browser : Browsers::ids()) applications.erase(browser);
    return applications;
}

std::optional<vision::Window> ScreenReader::callWindow(const std::vector<vision::Window>& windows,
                                                       const std::optional<std::string>& preferred,
                                                       const std::map<std::int32_t, std::string>& names) {
    const std::set<std::string> calls = callApplications();
    std::optional<vision::Window> best;
    double bestArea = -1;
    for (const auto& window : windows) {
        if (!window.isOnScreen || window.frame.width < 400 || window.frame.height < 300) continue;
        const auto app = application(window, names);
        if (!app) continue;
        bool accepted = (preferred && *app == *preferred) || calls.contains(*app);
        if (!accepted && Browsers::ids().contains(*app) && window.title) {
            for (const auto title : callTitles) {
                if (window.title->find(title) != std::string::npos) accepted = true;
            }
        }
        if (!accepted) continue;
        const double area = window.frame.width * window.frame.height;
        if (area > bestArea) {
            best = window;
            bestArea = area;
        }
    }
    return best;
}

std::vector<std::string> ScreenReader::nameLines(const std::vector<vision::RecognizedText>& observations) {
    std::vector<std::string> lines;
    for (const auto& observation : observations) {
        // Taller text is a heading or a shared screen, not a name label.
        if (observation.boundingBox.height <= 0.06) lines.push_back(observation.text);
    }
    return lines;
}

std::optional<std::pair<std::string, std::vector<std::string>>> ScreenReader::read(
    const std::optional<std::string>& preferred) {
    const auto screen = vision::Screen::open();
    if (!screen) throw vision::VisionError("The screen could not be read: no display");
    const auto names = applicationNames();
    const auto window = callWindow(screen->windows(), preferred, names);
    if (!window) return std::nullopt;
    const auto app = application(*window, names);
    if (!app) return std::nullopt;
    // Twice the window's size, as a high-density screen would give it.
    const auto width = static_cast<std::int32_t>(window->frame.width * 2);
    const auto height = static_cast<std::int32_t>(window->frame.height * 2);
    const auto image = screen->capture(*window, width, height);
    return std::make_pair(*app, nameLines(vision::recognizeText(image)));
}

}  // namespace quillet
