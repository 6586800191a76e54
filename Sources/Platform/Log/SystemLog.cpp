#include "Platform/Log/SystemLog.hpp"

#include <syslog.h>

#include <string>

namespace platform::log {
namespace {

int priorityOf(Type type) {
    switch (type) {
        case Type::debug: return LOG_DEBUG;
        case Type::info: return LOG_INFO;
        case Type::defaultType: return LOG_NOTICE;
        case Type::error: return LOG_ERR;
        case Type::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

}  // namespace

SystemLog::SystemLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool SystemLog::isEnabled(Type type) const {
    // setlogmask(0) reads the mask without changing it.
    return (setlogmask(0) & LOG_MASK(priorityOf(type))) != 0;
}

void SystemLog::emit(Type type, std::string_view message) const {
    std::string text;
    text.reserve(subsystem_.size() + category_.size() + message.size() + 4);
    text.append("[").append(subsystem_).append(":").append(category_).append("] ").append(message);
    syslog(LOG_USER | priorityOf(type), "%s", text.c_str());
}

}  // namespace platform::log
