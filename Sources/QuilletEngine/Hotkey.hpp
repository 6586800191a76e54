#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/JsonWriter.hpp"

namespace quillet {

struct HotkeyEvent {
    std::string event;

    void writeJson(JsonWriter& json) const { json.beginObject().field("event", event).endObject(); }
};

// The hotkey command: reports the hold-to-talk shortcut's "down", "up" and "cancel" as JSON lines
// until "stop" or the end of standard input ends the process.
namespace Hotkey {

// The modifier keys, with the flag bit each sets while held; their presses and releases are modifier
// changes rather than key events.
const std::map<std::uint16_t, std::uint32_t>& sideMask();

// Returns only when the display goes away.
void run(const Args& args);

}  // namespace Hotkey

}  // namespace quillet
