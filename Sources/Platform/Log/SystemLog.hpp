#pragma once

#include <string>
#include <string_view>

namespace platform::log {

// The kinds of entry the system log distinguishes.
enum class Type { debug, info, defaultType, error, fault };

// A handle on the system log for one (subsystem, category) pair.
class SystemLog {
public:
    SystemLog(std::string subsystem, std::string category);

    bool isEnabled(Type type) const;
    void emit(Type type, std::string_view message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace platform::log
