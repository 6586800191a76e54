// The only code that sees libical: iCalendar parsing and recurrence expansion behind the C table of
// CalendarBackendApi.h.
#include <libical/ical.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Calendar/CalendarBackendApi.h"
#include "Platform/Calendar/CivilDays.hpp"

namespace {

// A rule such as FREQ=SECONDLY from a start decades before the range would otherwise iterate for hours.
constexpr int maxRuleSteps = 200000;
// A time zone's rule gives one or two changes a year; libical expands every rule of a zone it uses up to
// the 2030s, so a zone whose rules give more than this is dropped (its times read as floating) before it
// can be used.
constexpr int maxZoneRuleChanges = 10000;
constexpr int zoneExpansionEndYear = 2100;

struct Root {
    icalcomponent* calendar;  // where VTIMEZONE definitions are looked up
};

icaltimezone* zoneNamed(const Root& root, const char* tzid) {
    if (tzid == nullptr || *tzid == '\0') return nullptr;
    if (root.calendar != nullptr) {
        if (icaltimezone* zone = icalcomponent_get_timezone(root.calendar, tzid)) return zone;
    }
    if (icaltimezone* zone = icaltimezone_get_builtin_timezone_from_tzid(tzid)) return zone;
    return icaltimezone_get_builtin_timezone(tzid);
}

const char* tzidOf(icalproperty* property) {
    icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    return parameter != nullptr ? icalparameter_get_tzid(parameter) : nullptr;
}

constexpr std::int64_t secondsPerDay = 86400;
// libical's iterator gives nothing past the year 2582, and its zones follow their rules up to it; later
// times are read 400 years earlier, where the calendar and the rules are the same.
constexpr int libicalLastYear = 2582;
using platform::calendar::daysFromCivil;
using platform::calendar::daysInMonth;
using platform::calendar::daysPer400Years;

std::int64_t libicalFloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
    std::int64_t year;
    unsigned month, day;
    int secondOfDay;
};

Civil libicalCivilFromWall(std::int64_t wall) {
    const std::int64_t days = libicalFloorDiv(wall, secondsPerDay);
    Civil civil{0, 0, 0, static_cast<int>(wall - days * secondsPerDay)};
    platform::calendar::civilFromDays(days, civil.year, civil.month, civil.day);
    return civil;
}

// A date and time the file can hold and the result can write: years 1 to 9999, every field in range.
bool placeable(const icaltimetype& time) {
    if (icaltime_is_null_time(time) || time.year < 1 || time.year > 9999 || time.month < 1 || time.month > 12 ||
        time.day < 1 || static_cast<unsigned>(time.day) > daysInMonth(time.year, static_cast<unsigned>(time.month))) {
        return false;
    }
    return time.is_date || (time.hour >= 0 && time.hour < 24 && time.minute >= 0 && time.minute < 60 &&
                            time.second >= 0 && time.second <= 60);
}

// The wall clock in seconds: a date and time counted as if every day had 86400 seconds since 1970-01-01.
// Rules are expanded on it, as written, and each occurrence is placed in time afterwards.
std::int64_t wallOf(const icaltimetype& time) {
    const std::int64_t days =
        daysFromCivil(time.year, static_cast<unsigned>(time.month), static_cast<unsigned>(time.day));
    return days * secondsPerDay + (time.is_date ? 0 : time.hour * 3600 + time.minute * 60 + time.second);
}

icaltimetype floatingTime(std::int64_t wall, bool isDate) {
    const Civil civil = libicalCivilFromWall(wall);
    icaltimetype time = icaltime_null_time();
    time.year = static_cast<int>(civil.year);
    time.month = static_cast<int>(civil.month);
    time.day = static_cast<int>(civil.day);
    time.is_date = isDate ? 1 : 0;
    if (!isDate) {
        time.hour = civil.secondOfDay / 3600;
        time.minute = civil.secondOfDay / 60 % 60;
        time.second = civil.secondOfDay % 60;
    }
    return time;
}

// Where a wall-clock time is read: UTC, a zone, or the local zone (floating times and dates).
struct Clock {
    enum class Kind { utc, zone, local };
    Kind kind = Kind::local;
    icaltimezone* zone = nullptr;
};

std::int64_t offsetAt(const Clock& clock, std::int64_t utc) {
    switch (clock.kind) {
        case Clock::Kind::utc:
            return 0;
        case Clock::Kind::local: {
            const auto seconds = static_cast<std::time_t>(utc);
            std::tm local{};
            return localtime_r(&seconds, &local) != nullptr ? local.tm_gmtoff : 0;
        }
        case Clock::Kind::zone:
            break;
    }
    const Civil civil = libicalCivilFromWall(utc);
    std::int64_t year = civil.year;
    if (year > libicalLastYear - 100) year -= (year - (libicalLastYear - 500)) / 400 * 400;
    icaltimetype time = floatingTime(utc - (civil.year - year) / 400 * daysPer400Years * secondsPerDay, false);
    time.zone = icaltimezone_get_utc_timezone();
    int daylight = 0;
    return icaltimezone_get_utc_offset_of_utc_time(clock.zone, &time, &daylight);
}

// The instant of a wall-clock time. A time that the change to summer time skips is read with the offset
// before the change (so it moves on by the length of the gap), and a time that the change back gives
// twice is its first instance.
std::int64_t utcFromWall(const Clock& clock, std::int64_t wall) {
    if (clock.kind == Clock::Kind::utc) return wall;
    const std::int64_t before = offsetAt(clock, wall - secondsPerDay);
    const std::int64_t after = offsetAt(clock, wall + secondsPerDay);
    std::optional<std::int64_t> earliest;
    for (const std::int64_t offset : {before, after}) {
        const std::int64_t candidate = wall - offset;
        if (offsetAt(clock, candidate) == offset && (!earliest || candidate < *earliest)) earliest = candidate;
    }
    return earliest ? *earliest : wall - before;
}

Clock clockOf(const icaltimetype& time, const Root& root, icalproperty* property) {
    if (icaltime_is_utc(time)) return {Clock::Kind::utc, nullptr};
    auto* zone = const_cast<icaltimezone*>(time.zone);
    if (zone == nullptr && !time.is_date && property != nullptr) zone = zoneNamed(root, tzidOf(property));
    if (zone == nullptr) return {};
    if (zone == icaltimezone_get_utc_timezone()) return {Clock::Kind::utc, nullptr};
    return {Clock::Kind::zone, zone};
}

// Seconds since the epoch of a time read from `property`: its zone, UTC, or floating (the local zone).
bool toSeconds(icaltimetype time, const Root& root, icalproperty* property, std::int64_t& seconds) {
    if (!placeable(time)) return false;
    seconds = utcFromWall(clockOf(time, root, property), wallOf(time));
    return true;
}

// Backslash escapes of a text value as written in the file (\n, \, \; and \\).
std::string unescaped(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c != '\\' || c[1] == '\0') {
            out.push_back(*c);
            continue;
        }
        ++c;
        out.push_back(*c == 'n' || *c == 'N' ? '\n' : *c);
    }
    return out;
}

// A property's value as the user wrote it: text values with their escapes decoded. Copied at once:
// libical hands out its formatted values from a ring of temporary buffers that later calls reuse.
std::optional<std::string> valueOf(icalproperty* property) {
    if (property == nullptr) return std::nullopt;
    if (const icalvalue* value = icalproperty_get_value(property); value != nullptr && icalvalue_isa(value) == ICAL_TEXT_VALUE) {
        const char* text = icalvalue_get_text(value);
        return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    }
    const char* text = icalproperty_get_value_as_string(property);
    if (text == nullptr) return std::nullopt;
    return icalproperty_isa(property) == ICAL_X_PROPERTY ? unescaped(text) : std::string(text);
}

std::optional<std::string> text(icalcomponent* event, icalproperty_kind kind) {
    return valueOf(icalcomponent_get_first_property(event, kind));
}

const char* orNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The value of a parameter without its "NAME=" prefix and quotes, copied for the same reason.
std::optional<std::string> parameterValue(icalproperty* property, icalparameter_kind kind) {
    icalparameter* parameter = icalproperty_get_first_parameter(property, kind);
    if (parameter == nullptr) return std::nullopt;
    if (kind == ICAL_CN_PARAMETER) {
        const char* name = icalparameter_get_cn(parameter);
        return name != nullptr ? std::optional<std::string>(name) : std::nullopt;
    }
    const char* whole = icalparameter_as_ical_string(parameter);
    if (whole == nullptr) return std::nullopt;
    std::string value(whole);
    if (const auto equals = value.find('='); equals != std::string::npos) value.erase(0, equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

struct Reader {
    std::int64_t from;
    std::int64_t to;
    std::size_t remaining;
    std::size_t* stepsLeft;  // shared by every rule of every file read with it
    int* cut;                // set when a limit ends an expansion or the read early
    void* context;
    QuilletCalendarOccurrenceCallback onOccurrence;
    bool stopped = false;
};

bool hasNoParts(const short* parts) { return parts[0] == ICAL_RECURRENCE_ARRAY_MAX; }

// Seconds of the wall clock in one unit of a frequency of a week or less; 0 for months and years.
std::int64_t unitSeconds(icalrecurrencetype_frequency frequency) {
    switch (frequency) {
        case ICAL_SECONDLY_RECURRENCE: return 1;
        case ICAL_MINUTELY_RECURRENCE: return 60;
        case ICAL_HOURLY_RECURRENCE: return 3600;
        case ICAL_DAILY_RECURRENCE: return secondsPerDay;
        case ICAL_WEEKLY_RECURRENCE: return 7 * secondsPerDay;
        default: return 0;
    }
}

// The step of a rule whose occurrences are its start plus whole multiples of it on the wall clock (no BY
// parts, a frequency of a week or less), in seconds; 0 for any other rule. Such a rule is answered in
// closed form, at any distance and for any COUNT.
std::int64_t fixedStep(const icalrecurrencetype& rule, const icaltimetype& dtstart) {
    const std::int64_t unit = unitSeconds(rule.freq);
    if (rule.rscale != nullptr || unit == 0) return 0;
    for (const short* parts : {rule.by_second, rule.by_minute, rule.by_hour, rule.by_day, rule.by_month_day,
                               rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos}) {
        if (!hasNoParts(parts)) return 0;
    }
    if (dtstart.is_date && unit < secondsPerDay) return 0;
    return std::max<std::int64_t>(rule.interval, 1) * unit;
}

// The values of a BY part, as libical keeps it: up to `size` entries ended by ICAL_RECURRENCE_ARRAY_MAX.
template <std::size_t size>
std::vector<int> partValues(const short (&parts)[size]) {
    std::vector<int> values;
    for (std::size_t i = 0; i < size && parts[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) values.push_back(parts[i]);
    return values;
}

// Whether a BY part allows `value`: it is empty or lists it; negative entries count back from `last`.
bool allows(const std::vector<int>& values, int value, int last = 0) {
    if (values.empty()) return true;
    return std::any_of(values.begin(), values.end(),
                       [&](int entry) { return entry == value || (entry < 0 && last + 1 + entry == value); });
}

// Rules are expanded without libical, period by period: a period is the start's second, minute, hour,
// day, week (from WKST), month or year plus whole multiples of INTERVAL, so a range far from the start is
// reached in one step and never out of phase. Each period's set is its days that every date part allows
// (a part that the table of the standard says expands is, within one period, the same test as one that
// limits) times the times of day its time parts give, ordered, then chosen by BYSETPOS. A day a part
// names that does not exist (a 30th of February) is no day of any period, so it is skipped. What a rule
// leaves unsaid (the day of the month, the weekday, the time) is its start's. Returns false for a rule of
// another calendar scale.
template <typename Keep, typename Spend>
bool expandPeriods(const icalrecurrencetype& rule, std::int64_t wallStart, bool isDate, std::int64_t wallFrom,
                   std::int64_t wallTo, std::int64_t count, Keep&& keep, Spend&& spend) {
    if (rule.rscale != nullptr) return false;
    const std::int64_t unit = unitSeconds(rule.freq);  // 0 for months and years
    const bool subDaily = unit > 0 && unit < secondsPerDay;
    const std::int64_t interval = std::max<std::int64_t>(rule.interval, 1);
    const Civil start = libicalCivilFromWall(wallStart);
    const std::int64_t startDay = libicalFloorDiv(wallStart, secondsPerDay);
    const auto months = partValues(rule.by_month), monthDays = partValues(rule.by_month_day),
               yearDays = partValues(rule.by_year_day), weekNumbers = partValues(rule.by_week_no),
               hours = partValues(rule.by_hour), setPositions = partValues(rule.by_set_pos);
    auto minutes = partValues(rule.by_minute), seconds = partValues(rule.by_second);
    struct Weekday {
        int day;       // 1 is Sunday
        int position;  // 0 for every such weekday of the period
    };
    std::vector<Weekday> weekdays;
    for (const int day : partValues(rule.by_day)) {
        weekdays.push_back({static_cast<int>(icalrecurrencetype_day_day_of_week(static_cast<short>(day))),
                            icalrecurrencetype_day_position(static_cast<short>(day))});
    }
    const auto weekdayOf = [](std::int64_t day) { return static_cast<int>(day + 4 - libicalFloorDiv(day + 4, 7) * 7) + 1; };
    const int weekStart = rule.week_start == ICAL_NO_WEEKDAY ? 2 : static_cast<int>(rule.week_start);
    const auto weekOf = [&](std::int64_t day) { return day - (weekdayOf(day) - weekStart + 7) % 7; };
    // Week one of a year is the first that has four of its days in the year.
    const auto firstWeek = [&](std::int64_t year) { return weekOf(daysFromCivil(year, 1, 4)); };
    const bool positionInMonth = rule.freq == ICAL_MONTHLY_RECURRENCE || !months.empty();
    const bool positioned = rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE;
    const int startWeekday = weekdayOf(startDay);

    const auto dayAllowed = [&](std::int64_t day) {
        std::int64_t year = 0;
        unsigned month = 0, monthDay = 0;
        platform::calendar::civilFromDays(day, year, month, monthDay);
        const auto monthLength = static_cast<int>(daysInMonth(year, month));
        const std::int64_t newYear = daysFromCivil(year, 1, 1);
        const int yearDay = static_cast<int>(day - newYear) + 1;
        const int yearLength = static_cast<int>(daysFromCivil(year + 1, 1, 1) - newYear);
        const int weekday = weekdayOf(day);
        if (!allows(months, static_cast<int>(month)) || !allows(monthDays, static_cast<int>(monthDay), monthLength) ||
            !allows(yearDays, yearDay, yearLength)) {
            return false;
        }
        if (!weekNumbers.empty()) {
            std::int64_t weekYear = year + 1;
            while (firstWeek(weekYear) > day) --weekYear;
            const int number = static_cast<int>((day - firstWeek(weekYear)) / 7) + 1;
            const int weeks = static_cast<int>((firstWeek(weekYear + 1) - firstWeek(weekYear)) / 7);
            if (!allows(weekNumbers, number, weeks)) return false;
        }
        if (!weekdays.empty()) {
            const int index = positionInMonth ? static_cast<int>(monthDay) : yearDay;
            const int length = positionInMonth ? monthLength : yearLength;
            const bool any = std::any_of(weekdays.begin(), weekdays.end(), [&](const Weekday& entry) {
                return entry.day == weekday && (entry.position == 0 || !positioned ||
                                                entry.position == (index - 1) / 7 + 1 ||
                                                entry.position == -((length - index) / 7 + 1));
            });
            if (!any) return false;
        }
        switch (rule.freq) {
            case ICAL_WEEKLY_RECURRENCE:
                return !weekdays.empty() || weekday == startWeekday;
            case ICAL_MONTHLY_RECURRENCE:
                return !weekdays.empty() || !monthDays.empty() || monthDay == start.day;
            case ICAL_YEARLY_RECURRENCE:
                if (!weekdays.empty() || !monthDays.empty() || !yearDays.empty()) return true;
                if (!weekNumbers.empty()) return weekday == startWeekday;
                return monthDay == start.day && (!months.empty() || month == start.month);
            default:
                return true;
        }
    };

    // The times within a period: of a day for days and longer, of the period's own hour or minute else.
    std::vector<int> times;
    if (isDate && !subDaily) {
        times = {0};
    } else if (!subDaily) {
        const std::vector<int> ownHours = hours.empty() ? std::vector<int>{start.secondOfDay / 3600} : hours;
        const std::vector<int> ownMinutes = minutes.empty() ? std::vector<int>{start.secondOfDay / 60 % 60} : minutes;
        const std::vector<int> ownSeconds = seconds.empty() ? std::vector<int>{start.secondOfDay % 60} : seconds;
        for (const int hour : ownHours) {
            for (const int minute : ownMinutes) {
                for (const int second : ownSeconds) {
                    if (hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60) {
                        times.push_back(hour * 3600 + minute * 60 + second);
                    }
                }
            }
        }
    } else {
        std::vector<int> expandMinutes = {0}, expandSeconds = {0};
        if (unit == 3600) {
            expandMinutes = minutes.empty() ? std::vector<int>{start.secondOfDay / 60 % 60} : minutes;
            minutes.clear();
        }
        if (unit >= 60) {
            expandSeconds = seconds.empty() ? std::vector<int>{start.secondOfDay % 60} : seconds;
            seconds.clear();
        }
        for (const int minute : expandMinutes) {
            for (const int second : expandSeconds) {
                if (minute >= 0 && minute < 60 && second >= 0 && second < 60) times.push_back(minute * 60 + second);
            }
        }
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    if (times.empty()) return true;  // parts that name no time of day: no occurrence

    std::int64_t counted = 0;
    bool first = true;
    const auto give = [&](std::int64_t wall) {
        if (wall < wallStart || (count == 0 && wall < wallFrom)) return true;
        // A period of many times takes a step for each beyond its first, so that a long range cannot hold
        // more of them than the limit.
        if (!first && !spend()) return false;
        first = false;
        return !(count > 0 && ++counted > count) && keep(wall);
    };
    // One period's set: each of `days` at each of `times` past `base` seconds into the day. False once the
    // rule has ended or passed the range.
    std::vector<std::int64_t> chosen;
    const auto givePeriod = [&](const std::vector<std::int64_t>& days, int base) {
        first = true;
        const std::int64_t size = static_cast<std::int64_t>(days.size()) * static_cast<std::int64_t>(times.size());
        const auto at = [&](std::int64_t index) {
            return days[static_cast<std::size_t>(index / static_cast<std::int64_t>(times.size()))] * secondsPerDay +
                   base + times[static_cast<std::size_t>(index % static_cast<std::int64_t>(times.size()))];
        };
        if (!setPositions.empty()) {
            chosen.clear();
            for (const int position : setPositions) {
                const std::int64_t index = position > 0 ? position - 1 : size + position;
                if (index >= 0 && index < size) chosen.push_back(index);
            }
            std::sort(chosen.begin(), chosen.end());
            chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
            return std::all_of(chosen.begin(), chosen.end(), [&](std::int64_t index) { return give(at(index)); });
        }
        // Times before the start, or before the range when nothing is counted, are passed over at once: a
        // period of every second of a year would otherwise cost that many turns and no step.
        const std::int64_t least = count == 0 ? std::max(wallStart, wallFrom) : wallStart;
        for (const std::int64_t day : days) {
            const std::int64_t dayStart = day * secondsPerDay + base;
            if (dayStart + times.back() < least) continue;
            const auto firstTime = std::lower_bound(times.begin(), times.end(), least - dayStart,
                                                    [](int time, std::int64_t bound) { return time < bound; });
            for (auto time = firstTime; time != times.end(); ++time) {
                if (!give(dayStart + *time)) return false;
            }
        }
        return true;
    };

    std::vector<std::int64_t> days;
    if (subDaily) {
        const std::int64_t each = interval * unit;
        for (std::int64_t k = count == 0 && wallFrom > wallStart ? (wallFrom - wallStart) / each : 0;;) {
            if (!spend()) return true;
            const std::int64_t period = libicalFloorDiv(wallStart + k * each, unit) * unit;  // its first second
            if (period >= wallTo) return true;
            const std::int64_t day = libicalFloorDiv(period, secondsPerDay);
            const int secondOfDay = static_cast<int>(period - day * secondsPerDay);
            // The next period that can pass the first part this one fails.
            std::int64_t skipTo = 0;
            if (!dayAllowed(day)) {
                skipTo = (day + 1) * secondsPerDay;
            } else if (!allows(hours, secondOfDay / 3600)) {
                skipTo = libicalFloorDiv(period, 3600) * 3600 + 3600;
            } else if (!allows(minutes, secondOfDay / 60 % 60)) {
                skipTo = libicalFloorDiv(period, 60) * 60 + 60;
            } else if (!allows(seconds, secondOfDay % 60)) {
                skipTo = period + 1;
            }
            if (skipTo > 0) {
                k = std::max(k + 1, (skipTo - wallStart + each - 1) / each);
                continue;
            }
            days.assign(1, day);
            if (!givePeriod(days, secondOfDay)) return true;
            ++k;
        }
    }

    // Days and longer: periods counted from the start's, each a stretch of whole days.
    const std::int64_t startMonth = start.year * 12 + (start.month - 1);
    const std::int64_t startWeek = weekOf(startDay);
    std::int64_t startYear = start.year;  // of weeks, for a rule of numbered weeks
    if (!weekNumbers.empty()) {
        startYear += 1;
        while (firstWeek(startYear) > startDay) --startYear;
    }
    std::int64_t k = 0;
    if (count == 0 && wallFrom > wallStart) {
        const Civil from = libicalCivilFromWall(wallFrom);
        const std::int64_t fromDay = libicalFloorDiv(wallFrom, secondsPerDay);
        switch (rule.freq) {
            case ICAL_DAILY_RECURRENCE: k = (fromDay - startDay) / interval; break;
            case ICAL_WEEKLY_RECURRENCE: k = (fromDay - startWeek) / (7 * interval); break;
            case ICAL_MONTHLY_RECURRENCE: k = (from.year * 12 + (from.month - 1) - startMonth) / interval; break;
            default: k = (from.year - startYear) / interval; break;
        }
        k = std::max<std::int64_t>(k - 1, 0);  // a week-numbered year can begin in the December before
    }
    for (;; ++k) {
        if (!spend()) return true;
        std::int64_t firstDay = 0, endDay = 0;
        switch (rule.freq) {
            case ICAL_DAILY_RECURRENCE:
                firstDay = startDay + k * interval;
                endDay = firstDay + 1;
                break;
            case ICAL_WEEKLY_RECURRENCE:
                firstDay = startWeek + k * 7 * interval;
                endDay = firstDay + 7;
                break;
            case ICAL_MONTHLY_RECURRENCE: {
                const std::int64_t monthIndex = startMonth + k * interval;
                const std::int64_t year = libicalFloorDiv(monthIndex, 12);
                const auto month = static_cast<unsigned>(monthIndex - year * 12 + 1);
                firstDay = daysFromCivil(year, month, 1);
                endDay = firstDay + daysInMonth(year, month);
                break;
            }
            default: {
                const std::int64_t year = startYear + k * interval;
                firstDay = weekNumbers.empty() ? daysFromCivil(year, 1, 1) : firstWeek(year);
                endDay = weekNumbers.empty() ? daysFromCivil(year + 1, 1, 1) : firstWeek(year + 1);
                break;
            }
        }
        if (firstDay * secondsPerDay >= wallTo) return true;
        days.clear();
        for (std::int64_t day = firstDay; day < endDay; ++day) {
            // Each month's worth of days tested beyond a period's first takes a step, so that years cost
            // no more per step than months.
            if (day > firstDay && (day - firstDay) % 31 == 0 && !spend()) return true;
            if (dayAllowed(day)) days.push_back(day);
        }
        if (!givePeriod(days, 0)) return true;
    }
}

// The start of a period of the rule (its start plus whole multiples of INTERVAL times the frequency,
// keeping the day of the month and the time of day) one period before the one that holds `target`, on
// the wall clock. The rule gives the same occurrences from there as from its own start: every default
// that a rule takes from its start is the same there, and the period partly before it lies before the
// range. The rule's own start when there is none.
std::int64_t periodBefore(const icalrecurrencetype& rule, std::int64_t wallStart, std::int64_t target) {
    if (target <= wallStart) return wallStart;
    const std::int64_t interval = std::max<std::int64_t>(rule.interval, 1);
    const std::int64_t unit = unitSeconds(rule.freq);
    if (unit == 0 && rule.freq != ICAL_MONTHLY_RECURRENCE && rule.freq != ICAL_YEARLY_RECURRENCE) return wallStart;
    if (unit > 0) {
        const std::int64_t periods = (target - wallStart) / (interval * unit) - 1;
        return periods > 0 ? wallStart + periods * interval * unit : wallStart;
    }
    // Months: a period starts on the day of the month of the rule's start, in a month that has that day.
    const std::int64_t months = interval * (rule.freq == ICAL_YEARLY_RECURRENCE ? 12 : 1);
    const Civil first = libicalCivilFromWall(wallStart);
    const Civil last = libicalCivilFromWall(target);
    const std::int64_t apart = (last.year - first.year) * 12 + (static_cast<std::int64_t>(last.month) - first.month);
    int tries = 0;
    for (std::int64_t periods = apart / months - 1; periods > 0 && tries < 1000; --periods, ++tries) {
        const std::int64_t monthIndex = first.month - 1 + periods * months;
        const std::int64_t year = first.year + monthIndex / 12;
        const auto month = static_cast<unsigned>(monthIndex % 12 + 1);
        if (first.day > daysInMonth(year, month)) continue;
        const std::int64_t wall = daysFromCivil(year, month, first.day) * secondsPerDay + first.secondOfDay;
        if (wall <= target) return wall;
    }
    return wallStart;
}

// Takes one step of a recurrence iteration from the shared budget; false once it is spent.
bool step(Reader& reader) {
    if (*reader.stepsLeft == 0) return false;
    --*reader.stepsLeft;
    return true;
}

// One VEVENT (a master or an override) with its occurrences' starts; emits those that overlap the range.
bool emit(Reader& reader, icalcomponent* event, std::size_t index, std::int64_t start, std::int64_t end, bool allDay) {
    if (reader.stopped) return false;
    const bool overlaps = start < reader.to && (end > reader.from || (end == start && start >= reader.from));
    if (!overlaps) return true;
    if (reader.remaining == 0) {
        reader.stopped = true;
        *reader.cut = 1;
        return false;
    }
    --reader.remaining;

    struct AttendeeTexts {
        std::optional<std::string> address, name, partstat, role, cutype;
    };
    std::vector<AttendeeTexts> texts;
    for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); property != nullptr;
         property = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
        texts.push_back({valueOf(property), parameterValue(property, ICAL_CN_PARAMETER),
                         parameterValue(property, ICAL_PARTSTAT_PARAMETER), parameterValue(property, ICAL_ROLE_PARAMETER),
                         parameterValue(property, ICAL_CUTYPE_PARAMETER)});
    }
    std::vector<QuilletCalendarAttendeeV1> attendees;
    attendees.reserve(texts.size());
    for (const auto& entry : texts) {
        attendees.push_back({orNull(entry.address), orNull(entry.name), orNull(entry.partstat), orNull(entry.role),
                             orNull(entry.cutype)});
    }

    const auto uid = text(event, ICAL_UID_PROPERTY);
    const auto summary = text(event, ICAL_SUMMARY_PROPERTY);
    const auto location = text(event, ICAL_LOCATION_PROPERTY);
    const auto description = text(event, ICAL_DESCRIPTION_PROPERTY);
    const auto url = text(event, ICAL_URL_PROPERTY);
    const auto organizer = text(event, ICAL_ORGANIZER_PROPERTY);
    QuilletCalendarOccurrenceV1 occurrence{};
    occurrence.uid = orNull(uid);
    occurrence.componentIndex = index;
    occurrence.summary = orNull(summary);
    occurrence.location = orNull(location);
    occurrence.description = orNull(description);
    occurrence.url = orNull(url);
    occurrence.organizer = orNull(organizer);
    occurrence.hasStart = 1;
    occurrence.start = start;
    occurrence.end = end;
    occurrence.allDay = allDay ? 1 : 0;
    occurrence.attendees = attendees.data();
    occurrence.attendeeCount = attendees.size();
    // A consumer that takes no more is full: the next occurrence in the range, if any, is the one cut.
    if (reader.onOccurrence(reader.context, &occurrence) == 0) reader.remaining = 0;
    return true;
}

std::int64_t timeKey(icaltimetype time, const Root& root, icalproperty* property) {
    std::int64_t seconds = 0;
    return toSeconds(time, root, property, seconds) ? seconds : INT64_MIN;
}

// The occurrences' starts of one RRULE that can overlap the range, added to `starts`. The rule is expanded
// on the wall clock of the event's start and each occurrence placed in time on the event's clock. A rule
// without COUNT starts a period before the range instead of at its start; a rule of a fixed step is
// answered in closed form.
void expandRule(Reader& reader, icalrecurrencetype rule, const icaltimetype& dtstart, const Clock& clock,
                std::int64_t wallStart, std::int64_t length, std::map<std::int64_t, bool>& starts) {
    // The range on the wall clock, with room for a change of the clocks within a day of either end.
    std::int64_t leastOffset = INT64_MAX, mostOffset = INT64_MIN;
    for (const std::int64_t at : {reader.from - length - secondsPerDay, reader.from - length, reader.to,
                                  reader.to + secondsPerDay}) {
        leastOffset = std::min(leastOffset, offsetAt(clock, at));
        mostOffset = std::max(mostOffset, offsetAt(clock, at));
    }
    constexpr std::int64_t room = 3 * 3600;
    const std::int64_t wallFrom = reader.from - length + leastOffset - room;
    const std::int64_t wallTo = reader.to + mostOffset + room;
    std::optional<std::int64_t> until;
    if (!icaltime_is_null_time(rule.until) && !placeable(rule.until)) {
        // An end that is no date (a 30th of February, a year 0) is not taken for no end at all.
        *reader.cut = 1;
        return;
    }
    if (placeable(rule.until)) {
        std::int64_t untilWall = wallOf(rule.until);
        if (rule.until.is_date && !dtstart.is_date) untilWall += secondsPerDay - 1;  // the whole day
        until = icaltime_is_utc(rule.until) ? untilWall : utcFromWall(clock, untilWall);
        if (*until < reader.from - length) return;
    }
    // COUNT and UNTIL are applied here: the iteration itself runs unbounded from wherever it starts.
    const std::int64_t count = rule.count > 0 ? rule.count : 0;
    rule.count = 0;
    rule.until = icaltime_null_time();
    // Each occurrence kept; false once the rule has ended or passed the range.
    const auto keep = [&](std::int64_t wall) {
        if (wall >= wallTo) return false;
        const std::int64_t seconds = utcFromWall(clock, wall);
        if (until && seconds > *until) return false;
        starts.emplace(seconds, true);
        return true;
    };
    int steps = 0;
    const auto spend = [&] {
        if (steps >= maxRuleSteps || !step(reader)) {
            *reader.cut = 1;
            return false;
        }
        ++steps;
        return true;
    };

    if (const std::int64_t each = fixedStep(rule, dtstart); each > 0) {
        for (std::int64_t k = wallFrom > wallStart ? (wallFrom - wallStart) / each : 0; count == 0 || k < count; ++k) {
            if (!spend() || !keep(wallStart + k * each)) break;
        }
        return;
    }

    if (expandPeriods(rule, wallStart, dtstart.is_date != 0, wallFrom, wallTo, count, keep, spend)) return;

    // Rules of another calendar scale are left to libical's iterator.
    // A rule of weeks numbered in the year takes its weekday from its start, and periods start on other
    // weekdays: the weekday is written into the rule.
    if (rule.freq == ICAL_YEARLY_RECURRENCE && !hasNoParts(rule.by_week_no) && hasNoParts(rule.by_day) &&
        hasNoParts(rule.by_month_day) && hasNoParts(rule.by_year_day)) {
        rule.by_day[0] = static_cast<short>(icaltime_day_of_week(dtstart));
        rule.by_day[1] = ICAL_RECURRENCE_ARRAY_MAX;
    }
    // A counted rule is stepped from its start: what it counts lies before the range.
    std::int64_t first = count == 0 ? periodBefore(rule, wallStart, wallFrom) : wallStart;
    std::int64_t last = INT64_MIN;  // the latest occurrence given, on the wall clock
    std::int64_t counted = 0;
    for (;;) {
        // Past libical's last year the same periods are expanded 400 years earlier.
        const std::int64_t year = libicalCivilFromWall(first).year;
        const std::int64_t shiftYears = year > 2200 ? (year - 1800) / 400 * 400 : 0;
        const std::int64_t shift = shiftYears / 400 * daysPer400Years * secondsPerDay;
        icalrecur_iterator* iterator = icalrecur_iterator_new(rule, floatingTime(first - shift, dtstart.is_date != 0));
        if (iterator == nullptr) return;
        std::optional<std::int64_t> resume;  // where the next stretch starts, when this one reaches libical's end
        for (;;) {
            if (!spend()) break;
            const icaltimetype next = icalrecur_iterator_next(iterator);
            if (icaltime_is_null_time(next)) {
                // The rule's occurrences end here, or libical's years do.
                const std::int64_t end = daysFromCivil(libicalLastYear - 200, 1, 1) * secondsPerDay + shift;
                if (end < wallTo) resume = periodBefore(rule, wallStart, end);
                break;
            }
            const std::int64_t wall = wallOf(next) + shift;
            if (wall <= last) continue;  // a stretch resumed before its predecessor's last occurrence
            last = wall;
            if ((count > 0 && ++counted > count) || !keep(wall)) break;
            if (next.year >= libicalLastYear - 200) {
                resume = periodBefore(rule, wallStart, wall);
                break;
            }
        }
        icalrecur_iterator_free(iterator);
        if (!resume) return;
        if (*resume <= first) {
            // Periods of centuries: not followed past libical's years.
            *reader.cut = 1;
            return;
        }
        first = *resume;
    }
}

void readEvent(Reader& reader, const Root& root, icalcomponent* event, std::size_t index,
               const std::set<std::int64_t>& overridden) {
    // An event without a start that can be placed in time (none, one libical could not read, a date that
    // does not exist) is left out, and the result says so: it is never listed at some other time.
    icalproperty* startProperty = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
    const icaltimetype dtstart = icalcomponent_get_dtstart(event);
    if (startProperty == nullptr || !placeable(dtstart)) {
        *reader.cut = 1;
        return;
    }
    const Clock clock = clockOf(dtstart, root, startProperty);
    const std::int64_t wallStart = wallOf(dtstart);
    const std::int64_t start = utcFromWall(clock, wallStart);
    const bool allDay = dtstart.is_date != 0;
    std::int64_t end = start;
    if (icalproperty* endProperty = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
        std::int64_t seconds = 0;
        if (toSeconds(icalcomponent_get_dtend(event), root, endProperty, seconds) && seconds >= start) end = seconds;
    } else if (icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY) != nullptr) {
        const int length = icaldurationtype_as_int(icalcomponent_get_duration(event));
        if (length > 0) end = start + length;
    } else if (allDay) {
        end = start + secondsPerDay;
    }
    const std::int64_t length = end - start;

    std::map<std::int64_t, bool> starts{{start, true}};
    for (icalproperty* rule = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); rule != nullptr;
         rule = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
        expandRule(reader, icalproperty_get_rrule(rule), dtstart, clock, wallStart, length, starts);
    }
    for (icalproperty* date = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); date != nullptr;
         date = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype value = icalproperty_get_rdate(date);
        std::int64_t seconds = 0;
        if (!icaltime_is_null_time(value.time) && toSeconds(value.time, root, date, seconds)) starts.emplace(seconds, true);
    }
    for (icalproperty* date = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); date != nullptr;
         date = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
        std::int64_t seconds = 0;
        if (toSeconds(icalproperty_get_exdate(date), root, date, seconds)) starts.erase(seconds);
    }
    for (const auto& [occurrenceStart, unused] : starts) {
        if (overridden.contains(occurrenceStart)) continue;
        if (!emit(reader, event, index, occurrenceStart, occurrenceStart + length, allDay)) return;
    }
}

// Whether every rule of a time zone gives a plausible number of changes up to the end of expansion.
bool zoneRulesBounded(Reader& reader, icalcomponent* zone) {
    for (icalcomponent* part = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); part != nullptr;
         part = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
        const icaltimetype start = icalcomponent_get_dtstart(part);
        for (icalproperty* rule = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY); rule != nullptr;
             rule = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
            icalrecur_iterator* iterator = icalrecur_iterator_new(icalproperty_get_rrule(rule), start);
            if (iterator == nullptr) continue;
            int changes = 0;
            for (;; ++changes) {
                if (changes > maxZoneRuleChanges || !step(reader)) break;
                const icaltimetype next = icalrecur_iterator_next(iterator);
                if (icaltime_is_null_time(next) || next.year > zoneExpansionEndYear) break;
            }
            icalrecur_iterator_free(iterator);
            if (changes > maxZoneRuleChanges || *reader.stepsLeft == 0) return false;
        }
    }
    return true;
}

void readCalendar(Reader& reader, icalcomponent* calendar, QuilletCalendarNameCallback onName) {
    std::vector<icalcomponent*> runaway;
    for (icalcomponent* zone = icalcomponent_get_first_component(calendar, ICAL_VTIMEZONE_COMPONENT); zone != nullptr;
         zone = icalcomponent_get_next_component(calendar, ICAL_VTIMEZONE_COMPONENT)) {
        if (!zoneRulesBounded(reader, zone)) runaway.push_back(zone);
    }
    for (icalcomponent* zone : runaway) {
        icalcomponent_remove_component(calendar, zone);
        icalcomponent_free(zone);
    }
    const Root root{calendar};
    std::optional<std::string> name;
    for (icalproperty* property = icalcomponent_get_first_property(calendar, ICAL_X_PROPERTY); property != nullptr;
         property = icalcomponent_get_next_property(calendar, ICAL_X_PROPERTY)) {
        const char* xname = icalproperty_get_x_name(property);
        if (xname != nullptr && std::string(xname) == "X-WR-CALNAME") {
            name = valueOf(property);
            break;
        }
    }
    if (onName != nullptr) onName(reader.context, orNull(name));

    std::vector<icalcomponent*> events;
    for (icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); event != nullptr;
         event = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        events.push_back(event);
    }
    // Occurrences moved or changed by an override (RECURRENCE-ID) are read from the override instead.
    std::map<std::string, std::set<std::int64_t>> overridden;
    for (icalcomponent* event : events) {
        icalproperty* id = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
        const char* uid = icalcomponent_get_uid(event);
        if (id == nullptr || uid == nullptr) continue;
        const std::int64_t key = timeKey(icalcomponent_get_recurrenceid(event), root, id);
        if (key != INT64_MIN) overridden[uid].insert(key);
    }
    static const std::set<std::int64_t> none;
    for (std::size_t index = 0; index < events.size() && !reader.stopped; ++index) {
        icalcomponent* event = events[index];
        const char* uid = icalcomponent_get_uid(event);
        const bool isOverride = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr;
        const auto found = uid != nullptr && !isOverride ? overridden.find(uid) : overridden.end();
        readEvent(reader, root, event, index, found != overridden.end() ? found->second : none);
    }
}

// Hands the parser the text a buffer at a time, as fgets would. libical's own string reader looks for
// the end of the line from the start of every buffer, which makes one long line cost its length squared
// (a single 30 MB line took minutes); here the line's end is found once.
struct Lines {
    const char* position;
    const char* end;  // the first NUL or the end of the data: the text as a C string would end
    const char* lineEnd = nullptr;
};

char* nextLine(char* buffer, size_t size, void* opaque) {
    auto* lines = static_cast<Lines*>(opaque);
    if (lines->position >= lines->end || size < 2) return nullptr;
    if (lines->lineEnd == nullptr || lines->position >= lines->lineEnd) {
        const void* newline = std::memchr(lines->position, '\n', static_cast<size_t>(lines->end - lines->position));
        lines->lineEnd = newline != nullptr ? static_cast<const char*>(newline) + 1 : lines->end;
    }
    const size_t count = std::min(size - 1, static_cast<size_t>(lines->lineEnd - lines->position));
    std::memcpy(buffer, lines->position, count);
    buffer[count] = '\0';
    lines->position += count;
    return buffer;
}

icalcomponent* parse(const char* data, size_t size) {
    const void* nul = std::memchr(data, '\0', size);
    Lines lines{data, nul != nullptr ? static_cast<const char*>(nul) : data + size};
    icalparser* parser = icalparser_new();
    if (parser == nullptr) return nullptr;
    icalparser_set_gen_data(parser, &lines);
    icalcomponent* parsed = icalparser_parse(parser, &nextLine);
    icalparser_free(parser);
    return parsed;
}

int readText(const char* data, size_t size, int64_t from, int64_t to, size_t maxOccurrences, size_t* ruleSteps,
             int* cut, void* context, QuilletCalendarNameCallback onName,
             QuilletCalendarOccurrenceCallback onOccurrence) {
    icalcomponent* parsed = parse(data, size);
    if (parsed == nullptr) return 0;
    Reader reader{from, to, maxOccurrences, ruleSteps, cut, context, onOccurrence};
    int result = 1;
    switch (icalcomponent_isa(parsed)) {
        case ICAL_VCALENDAR_COMPONENT:
            readCalendar(reader, parsed, onName);
            break;
        case ICAL_XROOT_COMPONENT: {
            bool any = false;
            for (icalcomponent* calendar = icalcomponent_get_first_component(parsed, ICAL_VCALENDAR_COMPONENT);
                 calendar != nullptr && !reader.stopped;
                 calendar = icalcomponent_get_next_component(parsed, ICAL_VCALENDAR_COMPONENT)) {
                readCalendar(reader, calendar, any ? nullptr : onName);
                any = true;
            }
            result = any ? 1 : 0;
            break;
        }
        default:
            result = 0;
    }
    icalcomponent_free(parsed);
    return result;
}

const QuilletCalendarBackendV1 table = {QUILLET_CALENDAR_BACKEND_ABI, &readText};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuilletCalendarBackendV1* quillet_calendar_backend_v1(void) {
    return &table;
}
