#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/JsonWriter.hpp"

namespace quillet {

// Printed after a result document was written to the file named by "--output".
struct OutputPointer {
    std::string output;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("ok", true).field("output", output).endObject();
    }
};

// The JSON channel to the desktop application: one compact JSON value per line, nothing else.
namespace Output {

// The channel's descriptor: standard output until start-up hands over its private duplicate.
int jsonDescriptor();
void setJsonDescriptor(int fd);

// Writes one already encoded line; callable from any thread, lines never interleave. A failed write
// (the reader went away) is ignored.
void writeLine(std::string_view encoded);

template <JsonRecord T>
void line(const T& value) {
    writeLine(encodeJson(value));
}

// Without a path the document is printed as one line; with one it is written atomically to that file
// (its folders created) and an OutputPointer line is printed. Throws "output_unwritable".
void writeResult(const std::string& encoded, const std::optional<std::string>& path);

template <JsonRecord T>
void result(const T& value, const std::optional<std::string>& path) {
    writeResult(encodeJson(value), path);
}

// Writes {"error":{"code","message"}} on standard error and ends the process with the error's exit
// status, whatever happens to the write.
[[noreturn]] void fail(const EngineError& error);

// Ends the process without running static destructors under threads that may still be running.
[[noreturn]] void exitProcess(int status);

}  // namespace Output

}  // namespace quillet
