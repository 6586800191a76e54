/*
 * Reads and writes whole-second instants. date() checks digits and separators at fixed positions,
 * range-checks the fields, applies the zone offset and counts days through the platform calendar.
 * string() reverses this for UTC.
 */
#include "QuilletEngine/ISO8601DateFormatter.hpp"

#include <cstdio>

#include "Platform/Calendar/CivilDays.hpp"

namespace quillet {

namespace {

// Reads exactly count decimal digits starting at at; fails on short text or any non-digit.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

using platform::calendar::civilFromDays;
using platform::calendar::daysFromCivil;

int daysIn(int year, int month) {
    return static_cast<int>(platform::calendar::daysInMonth(year, static_cast<unsigned>(month)));
}

}  // namespace

std::optional<std::int64_t> ISO8601DateFormatter::date(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // digits(text, 0, 4) runs first and checks its own bounds, and size 20, the length with "Z",
    // is tested before any single character is indexed.
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // Days are bounded by the real month length, so February 29 passes only in leap years; second
    // 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    const std::string_view zone = text.substr(19);
    int offset = 0;
    if (zone == "Z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int hours = 0, minutes = 0;
        if (!digits(zone, 1, 2, hours) || !digits(zone, 4, 2, minutes) || hours > 23 || minutes > 59)
            return std::nullopt;
        // Subtracting the offset turns local time into UTC: "+01:00" gives 3600, so 10:00+01:00
        // becomes 09:00Z.
        offset = (hours * 60 + minutes) * 60 * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

std::string ISO8601DateFormatter::string(std::int64_t seconds) {
    // Division truncates toward zero, so negative times are floored by hand. For -1, days 0 and
    // rest -1 become days -1 and rest 86399, which is 1969-12-31T23:59:59Z.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(year),
                  month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return buffer;
}

}  // namespace quillet
