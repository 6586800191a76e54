#include "Platform/Calendar/ContentLines.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::calendar {

namespace {

bool sameName(std::string_view name, std::string_view upper) {
    if (name.size() != upper.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
        if (c != upper[i]) return false;
    }
    return true;
}

// The first `c` of a line outside double quotes, as the parser looks for the ends of a name and of its
// parameters; npos when there is none.
std::size_t unquoted(std::string_view line, char c) {
    bool quoted = false;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i - 1] == '\\') continue;
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && line[i] == c) {
            return i;
        }
    }
    return std::string_view::npos;
}

// A property's name: what comes before its parameters or value, without trailing white space.
std::string_view nameOf(std::string_view line) {
    const std::size_t semicolon = unquoted(line, ';'), colon = unquoted(line, ':');
    if (semicolon == std::string_view::npos && colon == std::string_view::npos) return {};
    std::string_view name = line.substr(0, std::min(semicolon, colon));
    while (!name.empty() && std::strchr(" \t\r\n\v\f", name.back()) != nullptr) name.remove_suffix(1);
    return name;
}

// Whether a recurrence rule names an INTERVAL or COUNT the parser would narrow into another number.
bool narrowed(std::string_view value) {
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t end = std::min(value.find(';', start), value.size());
        const std::string_view part = value.substr(start, end - start);
        const std::size_t equals = part.find('=');
        if (equals != std::string_view::npos) {
            const std::string_view name = part.substr(0, equals);
            const std::int64_t most = sameName(name, "INTERVAL") ? 32767
                                      : sameName(name, "COUNT")  ? 2147483647
                                                                 : 0;
            std::string_view digits = part.substr(equals + 1);
            if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
            std::int64_t number = 0;
            for (std::size_t i = 0; most > 0 && i < digits.size() && digits[i] >= '0' && digits[i] <= '9';
                 ++i) {
                number = number * 10 + (digits[i] - '0');
                if (number > most) return true;
            }
        }
        start = end + 1;
    }
    return false;
}

class Writer {
  public:
    Writer(std::size_t maxDepth, std::size_t maxListValues, ContentLines& out)
        : maxDepth_(maxDepth), valuesLeft_(maxListValues), out_(out) {}

    // False once the nesting is too deep.
    bool line(std::string_view line) {
        const std::string_view name = nameOf(line);
        if (sameName(name, "BEGIN")) {
            if (++depth_ > out_.depth) out_.depth = depth_;
            if (depth_ > maxDepth_) {
                out_.tooDeep = true;
                return false;
            }
        } else if (sameName(name, "END")) {
            if (depth_ > 0) --depth_;
        } else if (sameName(name, "RRULE") || sameName(name, "EXRULE")) {
            const std::size_t colon = unquoted(line, ':');
            if (colon != std::string_view::npos && narrowed(line.substr(colon + 1))) return marker(name);
        } else if (sameName(name, "RDATE") || sameName(name, "EXDATE")) {
            return values(line, name);
        }
        emit(line);
        return true;
    }

  private:
    void emit(std::string_view line) {
        out_.text.append(line);
        out_.text.push_back('\n');
    }

    bool marker(std::string_view name) {
        out_.text.append(ContentLines::leftOut).append(":");
        for (const char c : name)
            out_.text.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        out_.text.push_back('\n');
        return true;
    }

    // A line of dates: given a few hundred values at a time, and left out once there are too many in all.
    bool values(std::string_view line, std::string_view name) {
        const std::size_t colon = unquoted(line, ':');
        if (colon == std::string_view::npos) {
            emit(line);
            return true;
        }
        const std::string_view value = line.substr(colon + 1);
        const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
        std::vector<std::string_view> parts;
        for (std::size_t start = 0; !quoted;) {
            const std::size_t comma = value.find(',', start);
            parts.push_back(value.substr(
                start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        const std::size_t count = quoted ? 1 : parts.size();
        if (count > valuesLeft_) {
            valuesLeft_ = 0;
            return marker(name);
        }
        valuesLeft_ -= count;
        if (count <= ContentLines::valuesPerLine) {
            emit(line);
            return true;
        }
        for (std::size_t first = 0; first < parts.size(); first += ContentLines::valuesPerLine) {
            out_.text.append(line.substr(0, colon + 1));
            for (std::size_t i = first; i < parts.size() && i < first + ContentLines::valuesPerLine; ++i) {
                if (i > first) out_.text.push_back(',');
                out_.text.append(parts[i]);
            }
            out_.text.push_back('\n');
        }
        return true;
    }

    const std::size_t maxDepth_;
    std::size_t valuesLeft_;
    std::size_t depth_ = 0;
    ContentLines& out_;
};

}  // namespace

ContentLines ContentLines::of(std::string_view data, std::size_t maxDepth, std::size_t maxListValues) {
    ContentLines result;
    if (const void* nul = std::memchr(data.data(), '\0', data.size())) {
        data = data.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - data.data()));
    }
    result.text.reserve(data.size() + data.size() / 16);
    Writer writer(maxDepth, maxListValues, result);
    // Lines end at "\n"; a line that begins with a space or a tab continues the one before, unless that
    // one was empty, as the parser unfolds them.
    std::string logical;
    bool open = false;  // `logical` holds a line not yet written
    std::size_t rawLength = 0;
    for (std::size_t position = 0; position < data.size();) {
        const std::size_t newline = data.find('\n', position);
        const std::size_t end = newline == std::string_view::npos ? data.size() : newline;
        std::string_view physical = data.substr(position, end - position);
        position = end + 1;
        if (open && rawLength > 0 && !physical.empty() &&
            (physical.front() == ' ' || physical.front() == '\t')) {
            rawLength += physical.size();
            physical.remove_prefix(1);
        } else {
            if (open && !writer.line(logical)) {
                result.text.clear();
                return result;
            }
            logical.clear();
            rawLength = physical.size();
            open = true;
        }
        if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
        logical.append(physical);
    }
    if (open && !writer.line(logical)) result.text.clear();
    return result;
}

}  // namespace platform::calendar
