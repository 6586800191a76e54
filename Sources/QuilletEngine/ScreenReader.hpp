#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Vision/Screen.hpp"
#include "QuilletEngine/JsonWriter.hpp"

namespace quillet {

// One shot of the call window: when it began (ms from the watcher's start), whose window it was, and
// the short text lines read in it.
struct ScreenShotEvent {
    std::int64_t t = 0;
    std::string app;
    std::vector<std::string> lines;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("t", t).field("app", app).key("lines").beginArray();
        for (const auto& line : lines) json.value(line);
        json.endArray().endObject();
    }
};

// Finds the running call's window, reads its text and hands out the lines with the window's application.
class ScreenReader {
public:
    ScreenReader() = delete;

    // A browser window is a call window only when its title holds one of these.
    static constexpr std::array<std::string_view, 3> callTitles = {"Meet", "Zoom", "Teams"};

    // The names the accessibility bus gives running processes, by process; empty without the bus.
    static std::map<std::int32_t, std::string> applicationNames();

    // The application a window belongs to: the name the accessibility bus gives its process, else its
    // window class. None when neither is known.
    static std::optional<std::string> application(const platform::vision::Window& window,
                                                  const std::map<std::int32_t, std::string>& names = {});

    // The applications the speaker readers claim, browsers excluded: every large window of theirs is a
    // call window.
    static std::set<std::string> callApplications();

    static std::optional<platform::vision::Window> callWindow(const std::vector<platform::vision::Window>& windows,
                                                              const std::optional<std::string>& preferred,
                                                              const std::map<std::int32_t, std::string>& names = {});

    // Lines at most 6 % of the image tall, in recognition order, unchanged.
    static std::vector<std::string> nameLines(const std::vector<platform::vision::RecognizedText>& observations);

    // None when no call window is on screen. Throws platform::vision::VisionError or
    // platform::BackendUnavailable.
    static std::optional<std::pair<std::string, std::vector<std::string>>> read(const std::optional<std::string>& preferred);
};

}  // namespace quillet
