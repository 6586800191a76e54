#include "Platform/Calendar/ContentLines.hpp"

#include <algorithm>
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

// Whether the parser reads a property's value as a list: the properties of lists, and others whose
// parameters give a type of value (an unknown property's value is otherwise one text, commas and all).
bool listed(std::string_view name, std::string_view head) {
    for (const std::string_view list :
         {"CATEGORIES", "RESOURCES", "FREEBUSY", "RDATE", "EXDATE", "ACCEPT-RESPONSE", "POLL-PROPERTIES"}) {
        if (sameName(name, list)) return true;
    }
    if (name.size() < 2 || !sameName(name.substr(0, 2), "X-")) return false;
    for (std::size_t i = 0; i + 6 <= head.size(); ++i) {
        if (sameName(head.substr(i, 6), "VALUE=")) return true;
    }
    return false;
}

// Commas that can separate a list's values: all but those escaped.
std::size_t separators(std::string_view value) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < value.size(); ++i)
        count += value[i] == ',' && (i == 0 || value[i - 1] != '\\');
    return count;
}

// The largest number of a rule part that is read as written (larger ones the parser narrows, and a BYDAY
// position is never valid past 53); 0 for a part of no numbers.
std::int64_t mostKept(std::string_view name) {
    if (sameName(name, "INTERVAL")) return 32767;
    if (sameName(name, "BYDAY")) return 53;
    if (sameName(name, "COUNT") || (name.size() > 2 && sameName(name.substr(0, 2), "BY"))) return 2147483647;
    return 0;
}

// Whether a recurrence rule holds a number the parser would narrow into another one that looks valid: an
// INTERVAL past 16 bits, a COUNT or a BY value past 32 (4294967297 is read as 1), or a BYDAY position past
// 53 (kept modulo 4096: 4097MO is read as 1MO).
bool narrowed(std::string_view value) {
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t end = std::min(value.find(';', start), value.size());
        const std::string_view part = value.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = part.find('=');
        if (equals == std::string_view::npos) continue;
        const std::int64_t most = mostKept(part.substr(0, equals));
        if (most == 0) continue;
        for (std::size_t itemStart = equals + 1; itemStart <= part.size();) {
            const std::size_t itemEnd = std::min(part.find(',', itemStart), part.size());
            std::string_view digits = part.substr(itemStart, itemEnd - itemStart);
            itemStart = itemEnd + 1;
            if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
            std::int64_t number = 0;
            for (std::size_t i = 0; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
                number = number * 10 + (digits[i] - '0');
                if (number > most) return true;
            }
        }
    }
    return false;
}

class Writer {
  public:
    // Without `writing`, the lines are only read: whether any must change, and whether the file is refused.
    Writer(const ContentLines::Limits& limits, bool writing, ContentLines& out)
        : maxDepth_(limits.depth),
          allValuesLeft_(limits.values),
          valuesLeft_(limits.listValues),
          writing_(writing),
          out_(out) {}

    // False once the file is refused.
    bool line(std::string_view line) {
        const std::string_view name = nameOf(line);
        // What the parser makes of the line: a property, or one for each value of a list.
        const std::size_t colon = unquoted(line, ':');
        const bool list = colon != std::string_view::npos && listed(name, line.substr(0, colon));
        const std::size_t count = list ? separators(line.substr(colon + 1)) + 1 : 1;
        if (count > allValuesLeft_) {
            out_.tooMany = true;
            return false;
        }
        allValuesLeft_ -= count;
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
        if (!writing_) return;
        out_.text.append(line);
        out_.text.push_back('\n');
    }

    bool marker(std::string_view name) {
        out_.rewritten = true;
        if (!writing_) return true;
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
        const std::size_t count =
            quoted ? 1 : static_cast<std::size_t>(std::count(value.begin(), value.end(), ',')) + 1;
        if (count > valuesLeft_) {
            valuesLeft_ = 0;
            return marker(name);
        }
        if (count <= ContentLines::valuesPerLine) {
            valuesLeft_ -= count;
            emit(line);
            return true;
        }
        // Each piece repeats the name and parameters: long ones would multiply the text.
        if (colon >= 1024) return marker(name);
        valuesLeft_ -= count;
        out_.rewritten = true;
        if (!writing_) return true;
        std::vector<std::string_view> parts;
        for (std::size_t start = 0;;) {
            const std::size_t comma = value.find(',', start);
            parts.push_back(value.substr(
                start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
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
    std::size_t allValuesLeft_;
    std::size_t valuesLeft_;
    const bool writing_;
    std::size_t depth_ = 0;
    ContentLines& out_;
};

// Reads the lines, and writes them out when `writing`.
void read(std::string_view data, const ContentLines::Limits& limits, bool writing, ContentLines& result) {
    Writer writer(limits, writing, result);
    // Lines end at "\n"; a line that begins with a space or a tab continues the one before, unless that
    // one was empty, as the parser unfolds them. A line without continuations is read where it lies.
    std::string_view single;  // the line not yet written, while it has no continuation
    std::string joined;       // the line not yet written, once it has one
    bool open = false, folded = false;
    std::size_t rawLength = 0;
    const auto write = [&] { return !open || writer.line(folded ? std::string_view(joined) : single); };
    for (std::size_t position = 0; position < data.size();) {
        const std::size_t newline = data.find('\n', position);
        const std::size_t end = newline == std::string_view::npos ? data.size() : newline;
        std::string_view physical = data.substr(position, end - position);
        position = end + 1;
        const bool continues = open && rawLength > 0 && !physical.empty() &&
                               (physical.front() == ' ' || physical.front() == '\t');
        if (!continues && !write()) {
            result.text.clear();
            return;
        }
        rawLength = continues ? rawLength + physical.size() : physical.size();
        if (continues) physical.remove_prefix(1);
        if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
        if (!continues) {
            single = physical;
            folded = false;
            open = true;
        } else {
            if (!folded) joined.assign(single);
            folded = true;
            joined.append(physical);
        }
    }
    if (!write()) result.text.clear();
}

}  // namespace

ContentLines ContentLines::of(std::string_view data, const Limits& limits) {
    ContentLines result;
    if (const void* nul = std::memchr(data.data(), '\0', data.size())) {
        data = data.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - data.data()));
    }
    // Most files need no change: they are only read, and given to the parser as they are.
    read(data, limits, false, result);
    if (!result.rewritten || result.tooDeep || result.tooMany) return result;
    result = ContentLines{};
    result.text.reserve(data.size() + data.size() / 16);
    read(data, limits, true, result);
    return result;
}

}  // namespace platform::calendar
