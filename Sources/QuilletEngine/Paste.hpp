#pragma once

#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/JsonWriter.hpp"

namespace quillet {

struct PasteResult {
    bool pasted = true;

    void writeJson(JsonWriter& json) const { json.beginObject().field("pasted", pasted).endObject(); }
};

// Types the paste keystroke (Control+V) into whatever has the keyboard focus.
namespace Paste {

// "--prompt" has nothing to show here: a session either lets this process type or it does not.
// Throws "not_trusted" without a keyboard to type on, "processing_failed" without the keys.
bool run(const Args& args);

}  // namespace Paste

}  // namespace quillet
