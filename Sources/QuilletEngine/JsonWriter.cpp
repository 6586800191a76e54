/*
 * Builds compact JSON text in one string. Every value and every container opening passes through
 * beforeValue. That method writes the comma between siblings from a stack of per-container flags
 * and skips it straight after a key. Callers pair each begin with its end and follow each key with
 * exactly one value; the writer keeps no record of which kind of container is open.
 */
#include "QuilletEngine/JsonWriter.hpp"

#include <charconv>
#include <cmath>

#include "TextNorm/lib/utf8.hpp"

namespace quillet {

namespace {

// to_chars with no format gives the shortest text that reads back to the same value at the
// argument's own width.
template <typename Number>
void appendNumber(std::string& out, Number number) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

template <typename Float>
void appendFloat(std::string& out, Float number) {
    // JSON has no literal for these, so they are written as quoted strings.
    if (std::isnan(number)) {
        out += "\"NaN\"";
    } else if (std::isinf(number)) {
        out += number > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
        appendNumber(out, number);
    }
}

}  // namespace

void JsonWriter::appendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A byte from 0x80 up is copied together with the rest of its sequence when that sequence
        // is well-formed UTF-8, so non-ASCII text is never escaped.
        if (c >= 0x80) {
            bool wellFormed = true;
            const std::size_t end = textnorm::text::scanUtf8Sequence(text, i, wellFormed);
            if (wellFormed) {
                out.append(text.substr(i, end - i));
                i = end;
            } else {
                // One replacement for every bad byte, so that the count of bad bytes survives.
                out += textnorm::text::replacementCharacter;
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void JsonWriter::beforeValue() {
    // A value right after a key takes no comma, because the key already placed one.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // At top level the stack is empty, so consecutive top-level values get no separator.
    if (!hasElement_.empty()) {
        if (hasElement_.back()) out_ += ',';
        hasElement_.back() = true;
    }
}

JsonWriter& JsonWriter::beginObject() {
    beforeValue();
    out_ += '{';
    hasElement_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    out_ += '}';
    // Popping the flag returns to the parent's state, so the next sibling gets its comma.
    hasElement_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    beforeValue();
    out_ += '[';
    hasElement_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    out_ += ']';
    hasElement_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    beforeValue();
    appendEscaped(out_, name);
    out_ += ':';
    // Set after the ':' so that the following value skips its comma step.
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    beforeValue();
    appendEscaped(out_, text);
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    beforeValue();
    out_ += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::value(long long number) {
    beforeValue();
    appendNumber(out_, number);
    return *this;
}

JsonWriter& JsonWriter::value(unsigned long long number) {
    beforeValue();
    appendNumber(out_, number);
    return *this;
}

JsonWriter& JsonWriter::value(float number) {
    beforeValue();
    appendFloat(out_, number);
    return *this;
}

JsonWriter& JsonWriter::value(double number) {
    beforeValue();
    appendFloat(out_, number);
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

}  // namespace quillet
