/*
 * Reads clock times, with an optional day half such as "pm" and an optional time zone such as
 * "est", as speech. parse lower-cases a copy and strips one zone and then one day half from its
 * end. It reads what remains either through spell_colon_time when there are colons, or as a bare
 * or dotted hour when a day half is present. The day half and the zone are then appended in upper
 * case, in that order. spell_hour_minute and unit build their words with number_to_words.
 */
#include "TextNorm/tn/en/time.hpp"

#include <array>
#include <utility>
#include <vector>

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::time {
namespace {

using namespace support;

// Dotted forms before plain ones, zone by zone.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kZones = {{
    {"e.s.t", "EST"}, {"est", "EST"}, {"p.s.t", "PST"}, {"pst", "PST"}, {"c.s.t", "CST"}, {"cst", "CST"},
    {"m.s.t", "MST"}, {"mst", "MST"}, {"g.m.t", "GMT"}, {"gmt", "GMT"}, {"u.t.c", "UTC"}, {"utc", "UTC"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kDayHalves = {{
    {"a.m.", "AM"}, {"p.m.", "PM"}, {"a.m", "AM"}, {"p.m", "PM"}, {"am", "AM"}, {"pm", "PM"},
}};

// Plural unless n is 1, so 0 gives "zero hours".
std::string unit(uint32_t n, std::string_view name) {
    return number_to_words(n) + " " + std::string(name) + (n == 1 ? "" : "s");
}

}  // namespace

std::optional<uint32_t> parse_u32(std::string_view text) {
    const auto value = parseDigitsI64(trim(text));
    // parseDigitsI64 takes no sign and no empty text, so "" and "-5" give nothing as well.
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::string spell_hour_minute(uint32_t hour, uint32_t minute, bool oclock) {
    const std::string h = number_to_words(hour);
    if (minute == 0) return oclock ? h + " o'clock" : h;
    // Minutes below ten take "oh": 3:05 gives "three oh five", 3:30 gives "three thirty".
    return h + (minute <= 9 ? " oh " : " ") + number_to_words(minute);
}

std::optional<std::string> spell_colon_time(std::string_view text, bool hasDayHalf) {
    std::vector<uint32_t> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ':') continue;
        const auto value = parse_u32(text.substr(start, i - start));
        if (!value) return std::nullopt;
        parts.push_back(*value);
        start = i + 1;
        // Checked inside the loop, so text with many colons stops at the fourth part.
        if (parts.size() > 3) return std::nullopt;
    }
    if (parts.size() == 2) {
        if (parts[0] > 23 || parts[1] > 59) return std::nullopt;
        // A day half drops "o'clock", so "3:00 pm" says "three PM" and "3:00" says "three
        // o'clock".
        return spell_hour_minute(parts[0], parts[1], !hasDayHalf);
    }
    if (parts.size() == 3) {
        if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
        // Example: "1:05:01" gives "one hour five minutes and one second".
        return unit(parts[0], "hour") + " " + unit(parts[1], "minute") + " and " + unit(parts[2], "second");
    }
    return std::nullopt;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    // Without a colon only a day half (ending in "m" or ".") or a zone after one (ending in "t" or "c") reads.
    if (trimmed.empty() || (trimmed.find(':') == std::string_view::npos &&
                            std::string_view("m.tc").find(toLower(trimmed.back())) == std::string_view::npos))
        return std::nullopt;
    // t and the views below point into lowered, which must outlive them.
    const std::string lowered = lower(trimmed);
    std::string_view t = lowered;
    std::string_view zone;
    for (const auto& [ending, spoken] : kZones) {
        // Endings match without a word break, so "3pm est" and "3pmest" both lose the zone; only
        // the first matching entry is removed.
        if (!endsWith(t, ending)) continue;
        t.remove_suffix(ending.size());
        zone = spoken;
        break;
    }
    // Trimming here allows a space between the day half and the zone.
    t = trimEnd(t);
    std::string_view dayHalf;
    for (const auto& [ending, spoken] : kDayHalves) {
        if (!endsWith(t, ending)) continue;
        t.remove_suffix(ending.size());
        dayHalf = spoken;
        break;
    }
    t = trim(t);
    std::optional<std::string> reading;
    if (t.find(':') != std::string_view::npos) {
        reading = spell_colon_time(t, !dayHalf.empty());
    } else if (!dayHalf.empty()) {
        // Example: "7.30 pm" gives "seven thirty PM" and "7.00 pm" gives "seven PM"; without a day
        // half a dotted form is not read.
        if (const std::size_t point = t.find('.'); point != std::string_view::npos) {
            const auto hour = parse_u32(t.substr(0, point));
            const auto minute = parse_u32(t.substr(point + 1));
            if (hour && minute && *hour <= 23 && *minute <= 59) reading = spell_hour_minute(*hour, *minute, false);
        } else if (const auto hour = parse_u32(t); hour && *hour <= 23) {
            reading = number_to_words(*hour);
        }
    }
    if (!reading) return std::nullopt;
    // Example: "3:30 p.m. est" gives "three thirty PM EST".
    if (!dayHalf.empty()) *reading += " " + std::string(dayHalf);
    if (!zone.empty()) *reading += " " + std::string(zone);
    return reading;
}

}  // namespace textnorm::tn::en::time
