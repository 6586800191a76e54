#pragma once

#include <cstdint>

// Dates of the proleptic Gregorian calendar as days since 1970-01-01, both ways, without any time zone.
namespace platform::calendar {

// The calendar repeats after 400 years, which are a whole number of days and of weeks.
inline constexpr std::int64_t daysPer400Years = 146097;
inline constexpr std::int64_t secondsPerDay = 86400;

inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// 1 for Monday to 7 for Sunday; day 0, 1970-01-01, was a Thursday.
inline int weekdayOf(std::int64_t day) {
    return static_cast<int>(day + 3 - floorDiv(day + 3, 7) * 7) + 1;
}

inline std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * daysPer400Years + static_cast<std::int64_t>(doe) - 719468;
}

inline void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - daysPer400Years + 1) / daysPer400Years;
    const auto doe = static_cast<unsigned>(z - era * daysPer400Years);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

inline unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// A wall-clock time (seconds counted as if every day had 86400 since 1970-01-01) as its date and second
// of the day.
struct Civil {
    std::int64_t year = 1970;
    unsigned month = 1, day = 1;
    int secondOfDay = 0;
};

inline Civil civilFromWall(std::int64_t wall) {
    const std::int64_t days = floorDiv(wall, secondsPerDay);
    Civil civil;
    civil.secondOfDay = static_cast<int>(wall - days * secondsPerDay);
    civilFromDays(days, civil.year, civil.month, civil.day);
    return civil;
}

}  // namespace platform::calendar
