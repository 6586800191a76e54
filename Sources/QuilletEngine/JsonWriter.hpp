#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The one JSON encoder of the engine's protocol: compact, keys in the order they are written, "/" left
// as it is, floats as the shortest text that reads back to the same value at their own width, and
// non-finite numbers as the strings "Infinity", "-Infinity" and "NaN". Text that is not valid UTF-8
// has its bad bytes replaced by U+FFFD, so encoding never fails.
class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(bool flag);
    JsonWriter& value(int number) { return value(static_cast<long long>(number)); }
    JsonWriter& value(long number) { return value(static_cast<long long>(number)); }
    JsonWriter& value(long long number);
    JsonWriter& value(unsigned number) { return value(static_cast<unsigned long long>(number)); }
    JsonWriter& value(unsigned long number) { return value(static_cast<unsigned long long>(number)); }
    JsonWriter& value(unsigned long long number);
    JsonWriter& value(float number);
    JsonWriter& value(double number);
    JsonWriter& null();

    // Shorthand for key(name).value(v).
    template <typename T>
    JsonWriter& field(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

    static void appendEscaped(std::string& out, std::string_view text);

private:
    void beforeValue();

    std::string out_;
    // One entry per open container: whether it already holds an element.
    std::vector<bool> hasElement_;
    bool afterKey_ = false;
};

// Anything with `void writeJson(JsonWriter&) const` is a JSON record.
template <typename T>
concept JsonRecord = requires(const T& value, JsonWriter& writer) { value.writeJson(writer); };

template <JsonRecord T>
std::string encodeJson(const T& value) {
    JsonWriter writer;
    value.writeJson(writer);
    return writer.take();
}

}  // namespace quillet
