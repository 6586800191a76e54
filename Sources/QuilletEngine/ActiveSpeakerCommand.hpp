#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Accessibility/Desktop.hpp"
#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/JsonWriter.hpp"

namespace quillet {

// The "ax-dump" and "active-speaker" commands.
namespace ActiveSpeakerCommand {

// One visited element of "ax-dump".
struct DumpLine {
    std::int64_t depth = 0;
    std::string role;
    std::optional<std::string> subrole;
    std::vector<std::string> texts;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("depth", depth).field("role", role);
        if (subrole) json.field("subrole", *subrole);
        json.key("texts").beginArray();
        for (const auto& text : texts) json.value(text);
        json.endArray().endObject();
    }
};

// Prints the tree of the application named by "--app" as DumpLine lines. `settle` is how long the
// application gets to build its tree after it was switched on.
void dump(const Args& args);
void dump(const Args& args, platform::accessibility::Desktop& desktop,
          std::chrono::milliseconds settle = std::chrono::seconds(1));

// The "active-speaker" command: prints every SpeakerEvent as a JSON line until "stop" or the end of
// standard input.
void watch();
void watch(const std::shared_ptr<platform::accessibility::Desktop>& desktop);

}  // namespace ActiveSpeakerCommand

}  // namespace quillet
