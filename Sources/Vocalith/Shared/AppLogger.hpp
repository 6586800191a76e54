#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Log/SystemLog.hpp"

namespace vocalith {

// The library's one logging facility: every message goes to the system log, and warnings and worse
// are mirrored to standard error as one line each.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    static std::optional<Level> levelFromRawValue(int rawValue);
    static std::string_view consoleName(Level level);

    struct Configuration {
        Level minimumLevel = Level::debug;
        bool mirrorsToConsole = true;
        bool operator==(const Configuration&) const = default;
    };

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    static Level minimumLevel();
    static void setMinimumLevel(Level level);
    static bool mirrorsToConsole();
    static void setMirrorsToConsole(bool mirrors);
    // Set once at start-up, before any component creates its logger.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    const std::string& subsystem() const { return osLogger_.subsystem(); }
    const std::string& category() const { return osLogger_.category(); }

private:
    void log(Level level, std::string_view message) const;
    static void logToConsoleSynchronously(Level level, std::string_view category, std::string_view message);

    platform::log::SystemLog osLogger_;
};


}  // namespace vocalith
