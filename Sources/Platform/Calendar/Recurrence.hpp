#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::calendar {

// A recurrence rule as an iCalendar file writes it, in no parser's types. Times are wall-clock seconds: a
// date and time counted as if every day had 86400 seconds since 1970-01-01, with no zone. The rule is
// expanded on that clock; placing each time in a zone is the caller's.
struct RecurrenceRule {
    enum class Frequency { secondly, minutely, hourly, daily, weekly, monthly, yearly };
    // What becomes of a date a rule names that its calendar does not have (a 30th of February, a leap
    // month in a common year): left out, moved to the day (or month) before, or to the one after.
    enum class Skip { omit, backward, forward };
    struct Weekday {
        int day = 1;  // 1 Monday to 7 Sunday
        int position =
            0;  // 0 for every such weekday of the period; n or -n for the nth from its start or end
    };
    struct Month {
        int number = 1;  // 1 for the first month of the rule's calendar
        bool leap = false;
    };

    Frequency frequency = Frequency::daily;
    std::int64_t interval = 1;
    std::int64_t count = 0;  // 0 when the rule is not counted
    std::vector<int> bySecond, byMinute, byHour, byMonthDay, byYearDay, byWeekNo, bySetPos;
    std::vector<Weekday> byDay;
    std::vector<Month> byMonth;
    int weekStart = 1;
    // The calendar the rule counts in, upper case; empty for the Gregorian calendar of a rule that names
    // none (which omits what does not exist, whatever `skip` says).
    std::string scale;
    Skip skip = Skip::omit;
};

enum class Expansion {
    complete,  // every occurrence in the range was given, or the caller stopped it
    cut,       // the steps ran out first
    refused,   // a rule this does not expand: out-of-range values, a time of day on a date, another form
};

// Gives `keep` each occurrence of `rule` from `wallStart` (a date when `isDate`) that lies in
// [wallFrom, wallTo), in ascending order, until `keep` returns false. The start is an occurrence only
// when the rule gives it. Every period looked at and every occurrence beyond the first of a period takes
// one of `steps`; the answer does not depend on the range beyond which occurrences it holds.
Expansion expand(const RecurrenceRule& rule, std::int64_t wallStart, bool isDate, std::int64_t wallFrom,
                 std::int64_t wallTo, std::size_t& steps, const std::function<bool(std::int64_t wall)>& keep);

// Rules of another calendar scale (RSCALE): yearly and monthly anniversaries of their start, each period
// found from the start's own date. Every other form is refused. A period takes many steps, as many as its
// arithmetic costs against a Gregorian period's: a hundred, a thousand in the Chinese calendars, whose
// months ICU finds from the moon.
Expansion expandInScale(const RecurrenceRule& rule, std::int64_t wallStart, bool isDate,
                        std::int64_t wallFrom, std::int64_t wallTo, std::size_t& steps,
                        const std::function<bool(std::int64_t wall)>& keep);

}  // namespace platform::calendar
