#include "Platform/Calendar/Recurrence.hpp"

#include <algorithm>
#include <climits>
#include <optional>

#include "Platform/Calendar/CivilDays.hpp"

namespace platform::calendar {

namespace {

using Frequency = RecurrenceRule::Frequency;
using Skip = RecurrenceRule::Skip;

// Seconds of the wall clock in one unit of a frequency of a week or less; 0 for months and years.
std::int64_t unitSeconds(Frequency frequency) {
    switch (frequency) {
        case Frequency::secondly:
            return 1;
        case Frequency::minutely:
            return 60;
        case Frequency::hourly:
            return 3600;
        case Frequency::daily:
            return secondsPerDay;
        case Frequency::weekly:
            return 7 * secondsPerDay;
        default:
            return 0;
    }
}

bool inRange(const std::vector<int>& values, int least, int most) {
    return std::all_of(values.begin(), values.end(),
                       [&](int value) { return value >= least && value <= most; });
}

// Values counted from either end: 1 to `most` or -1 to -`most`.
bool inSignedRange(const std::vector<int>& values, int most) {
    return std::all_of(values.begin(), values.end(),
                       [&](int value) { return value != 0 && value >= -most && value <= most; });
}

// Whether a rule of the Gregorian calendar is one expand() answers: every value where iCalendar allows it,
// and no time of day for a start that is a date (which has none).
bool expandable(const RecurrenceRule& rule, bool isDate) {
    if (rule.interval < 1 || rule.count < 0 || rule.weekStart < 1 || rule.weekStart > 7) return false;
    if (!inRange(rule.bySecond, 0, 60) || !inRange(rule.byMinute, 0, 59) || !inRange(rule.byHour, 0, 23) ||
        !inSignedRange(rule.byMonthDay, 31) || !inSignedRange(rule.byYearDay, 366) ||
        !inSignedRange(rule.byWeekNo, 53) || !inSignedRange(rule.bySetPos, 366)) {
        return false;
    }
    for (const auto& month : rule.byMonth) {
        if (month.leap || month.number < 1 || month.number > 12) return false;  // no leap months here
    }
    for (const auto& weekday : rule.byDay) {
        if (weekday.day < 1 || weekday.day > 7 || weekday.position < -53 || weekday.position > 53)
            return false;
    }
    const std::int64_t unit = unitSeconds(rule.frequency);
    const bool subDaily = unit > 0 && unit < secondsPerDay;
    return !isDate || (!subDaily && rule.bySecond.empty() && rule.byMinute.empty() && rule.byHour.empty());
}

// Whether a list allows `value`: it is empty or names it; negative entries count back from `last`.
bool allows(const std::vector<int>& values, int value, int last = 0) {
    if (values.empty()) return true;
    return std::any_of(values.begin(), values.end(),
                       [&](int entry) { return entry == value || (entry < 0 && last + 1 + entry == value); });
}

// The expansion period by period: a period is the start's second, minute, hour, day, week (from WKST),
// month or year plus whole multiples of INTERVAL, so a range far from the start is reached in one jump
// and never out of phase. Each period's set is its days that every date part allows (a part that the
// standard's table says expands is, within one period, the same test as one that limits) times the
// times of day its time parts give, ordered, then chosen by BYSETPOS. What a rule leaves unsaid (the day
// of the month, the weekday, the time) is its start's.
class Expander {
  public:
    Expander(const RecurrenceRule& rule, std::int64_t wallStart, bool isDate, std::int64_t wallFrom,
             std::int64_t wallTo, std::size_t& steps, const std::function<bool(std::int64_t)>& keep)
        : rule_(rule),
          wallStart_(wallStart),
          isDate_(isDate),
          wallFrom_(wallFrom),
          wallTo_(wallTo),
          steps_(steps),
          keep_(keep),
          unit_(unitSeconds(rule.frequency)),
          interval_(rule.interval),
          start_(civilFromWall(wallStart)),
          startDay_(floorDiv(wallStart, secondsPerDay)),
          startWeekday_(weekdayOf(startDay_)),
          weekStart_(rule.weekStart) {
        for (const auto& month : rule.byMonth) months_.push_back(month.number);
        // A date that does not exist moves only where the rule names its calendar.
        skip_ = rule.scale.empty() ? Skip::omit : rule.skip;
        positionInMonth_ = rule.frequency == Frequency::monthly || !months_.empty();
        positioned_ = rule.frequency == Frequency::monthly || rule.frequency == Frequency::yearly;
    }

    Expansion run() {
        const bool subDaily = unit_ > 0 && unit_ < secondsPerDay;
        if (const std::int64_t each = fixedStep(); each > 0) {
            fixedSteps(each);
        } else if (prepareTimes()) {
            if (subDaily) {
                subDailyPeriods();
            } else {
                dayPeriods();
            }
        }
        return cut_ ? Expansion::cut : Expansion::complete;
    }

  private:
    bool spend() {
        if (steps_ == 0) {
            cut_ = true;
            return false;
        }
        --steps_;
        return true;
    }

    bool hasParts() const {
        return !rule_.bySecond.empty() || !rule_.byMinute.empty() || !rule_.byHour.empty() ||
               !rule_.byDay.empty() || !rule_.byMonthDay.empty() || !rule_.byYearDay.empty() ||
               !rule_.byWeekNo.empty() || !rule_.byMonth.empty() || !rule_.bySetPos.empty();
    }

    // The step of a rule whose occurrences are its start plus whole multiples of it (no BY parts, a
    // frequency of a week or less); 0 for any other rule. Such a rule is answered in closed form, at any
    // distance and for any COUNT.
    std::int64_t fixedStep() const { return hasParts() ? 0 : interval_ * unit_; }

    void fixedSteps(std::int64_t each) {
        const std::int64_t count = rule_.count;
        for (std::int64_t k = wallFrom_ > wallStart_ ? (wallFrom_ - wallStart_) / each : 0;
             count == 0 || k < count; ++k) {
            if (!spend()) return;
            const std::int64_t wall = wallStart_ + k * each;
            if (wall >= wallTo_) return;
            if (wall >= wallFrom_ && !keep_(wall)) return;
        }
    }

    // The times within a period, in order: of a day for days and longer, of the period's own hour or
    // minute else. False when the time parts name no time at all.
    bool prepareTimes() {
        const int own = start_.secondOfDay;
        // Each part's values in order, once (a leap second, 60, is no time here): their products are then
        // in order too, without sorting up to 86,400 of them.
        const auto values = [](const std::vector<int>& part, int ownValue, bool expands) {
            std::vector<int> out = part.empty() || !expands ? std::vector<int>{ownValue} : part;
            std::sort(out.begin(), out.end());
            out.erase(std::unique(out.begin(), out.end()), out.end());
            if (!out.empty() && out.back() == 60) out.pop_back();
            return out;
        };
        if (isDate_) {
            times_ = {0};
            return true;
        }
        const bool subDaily = unit_ > 0 && unit_ < secondsPerDay;
        // Parts finer than the frequency expand each period; coarser ones only limit (subDailyPeriods).
        const auto hours = values(rule_.byHour, subDaily ? 0 : own / 3600, !subDaily);
        const auto minutes = values(rule_.byMinute, unit_ >= 3600 || !subDaily ? own / 60 % 60 : 0,
                                    !subDaily || unit_ == 3600);
        const auto seconds =
            values(rule_.bySecond, unit_ >= 60 || !subDaily ? own % 60 : 0, !subDaily || unit_ >= 60);
        for (const int hour : hours) {
            for (const int minute : minutes) {
                for (const int second : seconds) times_.push_back(hour * 3600 + minute * 60 + second);
            }
        }
        return !times_.empty();
    }

    std::int64_t weekOf(std::int64_t day) const { return day - (weekdayOf(day) - weekStart_ + 7) % 7; }
    // Week one of a year is the first that has four of its days in the year.
    std::int64_t firstWeek(std::int64_t year) const { return weekOf(daysFromCivil(year, 1, 4)); }

    // Whether the rule's parts allow `day`. A day that SKIP moved from a date that does not exist has
    // passed the month and month-day parts already, where it was named.
    bool dayAllowed(std::int64_t day, bool moved = false) const {
        std::int64_t year = 0;
        unsigned month = 0, monthDay = 0;
        civilFromDays(day, year, month, monthDay);
        const auto monthLength = static_cast<int>(daysInMonth(year, month));
        const std::int64_t newYear = daysFromCivil(year, 1, 1);
        const int yearDay = static_cast<int>(day - newYear) + 1;
        const int yearLength = static_cast<int>(daysFromCivil(year + 1, 1, 1) - newYear);
        const int weekday = weekdayOf(day);
        if (!moved && (!allows(months_, static_cast<int>(month)) ||
                       !allows(rule_.byMonthDay, static_cast<int>(monthDay), monthLength))) {
            return false;
        }
        if (!allows(rule_.byYearDay, yearDay, yearLength)) return false;
        if (!rule_.byWeekNo.empty()) {
            std::int64_t weekYear = year + 1;
            while (firstWeek(weekYear) > day) --weekYear;
            const int number = static_cast<int>((day - firstWeek(weekYear)) / 7) + 1;
            const int weeks = static_cast<int>((firstWeek(weekYear + 1) - firstWeek(weekYear)) / 7);
            if (!allows(rule_.byWeekNo, number, weeks)) return false;
        }
        if (!rule_.byDay.empty()) {
            const int index = positionInMonth_ ? static_cast<int>(monthDay) : yearDay;
            const int length = positionInMonth_ ? monthLength : yearLength;
            const bool any = std::any_of(
                rule_.byDay.begin(), rule_.byDay.end(), [&](const RecurrenceRule::Weekday& entry) {
                    return entry.day == weekday &&
                           (entry.position == 0 || !positioned_ || entry.position == (index - 1) / 7 + 1 ||
                            entry.position == -((length - index) / 7 + 1));
                });
            if (!any) return false;
        }
        if (moved) return true;
        const bool anyDayPart = !rule_.byDay.empty() || !rule_.byMonthDay.empty() || !rule_.byYearDay.empty();
        switch (rule_.frequency) {
            case Frequency::weekly:
                return !rule_.byDay.empty() || weekday == startWeekday_;
            case Frequency::monthly:
                return !rule_.byDay.empty() || !rule_.byMonthDay.empty() || monthDay == start_.day;
            case Frequency::yearly:
                if (anyDayPart) return true;
                if (!rule_.byWeekNo.empty()) return weekday == startWeekday_;
                return monthDay == start_.day && (!months_.empty() || month == start_.month);
            default:
                return true;
        }
    }

    // Days of the months of [firstDay, endDay) that a rule of months or years names but that do not exist
    // (the 31st of April, the 29th of February of a common year), moved as SKIP says. Named days are the
    // BYMONTHDAY values, or the start's day where the rule takes its day from the start.
    void addMovedDays(std::int64_t firstDay, std::int64_t endDay, std::vector<std::int64_t>& days) const {
        if (skip_ == Skip::omit || !rule_.byWeekNo.empty() ||
            (rule_.frequency != Frequency::monthly && rule_.frequency != Frequency::yearly)) {
            return;
        }
        std::vector<int> named = rule_.byMonthDay;
        std::vector<int> namedMonths = months_;
        if (named.empty()) {
            const bool implied = rule_.frequency == Frequency::monthly
                                     ? rule_.byDay.empty()
                                     : rule_.byDay.empty() && rule_.byYearDay.empty();
            if (!implied) return;
            named = {static_cast<int>(start_.day)};
            if (rule_.frequency == Frequency::yearly && namedMonths.empty()) {
                namedMonths = {static_cast<int>(start_.month)};
            }
        }
        std::int64_t year = 0;
        unsigned month = 0, day = 0;
        civilFromDays(firstDay, year, month, day);
        for (std::int64_t first = firstDay; first < endDay;) {
            const auto length = static_cast<int>(daysInMonth(year, month));
            if (allows(namedMonths, static_cast<int>(month))) {
                for (const int value : named) {
                    if (value <= length && value >= -length) continue;  // it exists; the scan finds it
                    std::int64_t moved = 0;
                    if (skip_ == Skip::backward) {
                        moved = value > 0 ? first + length - 1 : first - 1;
                    } else {
                        moved = value > 0 ? first + length : first;
                    }
                    if (dayAllowed(moved, true)) days.push_back(moved);
                }
            }
            first += length;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }

    // One occurrence, or a time of a period that may be one. False once the rule has ended, passed the
    // range or run out of steps, or the caller wants no more.
    bool give(std::int64_t wall) {
        if (wall < wallStart_ || wall <= lastGiven_) return true;  // moved days can repeat a neighbour's
        lastGiven_ = wall;
        // A period of many times takes a step for each beyond its first, so that a long range cannot hold
        // more of them than the limit.
        if (!firstOfPeriod_ && !spend()) return false;
        firstOfPeriod_ = false;
        if (rule_.count > 0 && ++counted_ > rule_.count) return false;
        if (wall < wallFrom_) return true;
        return wall < wallTo_ && keep_(wall);
    }

    // One period's set: each of `days` at each of the times, `base` seconds into the day.
    bool givePeriod(const std::vector<std::int64_t>& days, int base) {
        firstOfPeriod_ = true;
        const auto timeCount = static_cast<std::int64_t>(times_.size());
        const std::int64_t size = static_cast<std::int64_t>(days.size()) * timeCount;
        const auto at = [&](std::int64_t index) {
            return days[static_cast<std::size_t>(index / timeCount)] * secondsPerDay + base +
                   times_[static_cast<std::size_t>(index % timeCount)];
        };
        if (!rule_.bySetPos.empty()) {
            chosen_.clear();
            for (const int position : rule_.bySetPos) {
                const std::int64_t index = position > 0 ? position - 1 : size + position;
                if (index >= 0 && index < size) chosen_.push_back(index);
            }
            std::sort(chosen_.begin(), chosen_.end());
            chosen_.erase(std::unique(chosen_.begin(), chosen_.end()), chosen_.end());
            return std::all_of(chosen_.begin(), chosen_.end(),
                               [&](std::int64_t index) { return give(at(index)); });
        }
        // Times before the start, or before the range when nothing is counted, are passed over at once: a
        // period of every second of a year would otherwise cost that many turns and no step.
        const std::int64_t least = rule_.count == 0 ? std::max(wallStart_, wallFrom_) : wallStart_;
        for (const std::int64_t day : days) {
            const std::int64_t dayStart = day * secondsPerDay + base;
            if (dayStart + times_.back() < least) continue;
            const auto firstTime =
                std::lower_bound(times_.begin(), times_.end(), least - dayStart,
                                 [](int time, std::int64_t bound) { return time < bound; });
            for (auto time = firstTime; time != times_.end(); ++time) {
                if (!give(dayStart + *time)) return false;
            }
        }
        return true;
    }

    void subDailyPeriods() {
        const std::int64_t each = interval_ * unit_;
        const auto& hours = rule_.byHour;
        // Parts no finer than the frequency limit which periods count.
        const std::vector<int> minutes = unit_ <= 60 ? rule_.byMinute : std::vector<int>{};
        const std::vector<int> seconds = unit_ <= 1 ? rule_.bySecond : std::vector<int>{};
        std::vector<std::int64_t> days;
        for (std::int64_t k = rule_.count == 0 && wallFrom_ > wallStart_ ? (wallFrom_ - wallStart_) / each
                                                                         : 0;
             ;) {
            if (!spend()) return;
            const std::int64_t period = floorDiv(wallStart_ + k * each, unit_) * unit_;  // its first second
            if (period >= wallTo_) return;
            const std::int64_t day = floorDiv(period, secondsPerDay);
            const int secondOfDay = static_cast<int>(period - day * secondsPerDay);
            // The next period that can pass the first part this one fails (times before 1970 are negative).
            std::optional<std::int64_t> skipTo;
            if (!dayAllowed(day)) {
                skipTo = (day + 1) * secondsPerDay;
            } else if (!allows(hours, secondOfDay / 3600)) {
                skipTo = floorDiv(period, 3600) * 3600 + 3600;
            } else if (!allows(minutes, secondOfDay / 60 % 60)) {
                skipTo = floorDiv(period, 60) * 60 + 60;
            } else if (!allows(seconds, secondOfDay % 60)) {
                skipTo = period + 1;
            }
            if (skipTo) {
                k = std::max(k + 1, (*skipTo - wallStart_ + each - 1) / each);
                continue;
            }
            days.assign(1, day);
            if (!givePeriod(days, secondOfDay)) return;
            ++k;
        }
    }

    // Days and longer: periods counted from the start's, each a stretch of whole days.
    void dayPeriods() {
        const std::int64_t startMonth = start_.year * 12 + (start_.month - 1);
        const std::int64_t startWeek = weekOf(startDay_);
        std::int64_t startYear = start_.year;  // of weeks, for a rule of numbered weeks
        if (!rule_.byWeekNo.empty()) {
            startYear += 1;
            while (firstWeek(startYear) > startDay_) --startYear;
        }
        std::int64_t k = 0;
        if (rule_.count == 0 && wallFrom_ > wallStart_) {
            const Civil from = civilFromWall(wallFrom_);
            const std::int64_t fromDay = floorDiv(wallFrom_, secondsPerDay);
            switch (rule_.frequency) {
                case Frequency::daily:
                    k = (fromDay - startDay_) / interval_;
                    break;
                case Frequency::weekly:
                    k = (fromDay - startWeek) / (7 * interval_);
                    break;
                case Frequency::monthly:
                    k = (from.year * 12 + (from.month - 1) - startMonth) / interval_;
                    break;
                default:
                    k = (from.year - startYear) / interval_;
                    break;
            }
            // A week-numbered year can begin in the December before, and a moved day in the month after.
            k = std::max<std::int64_t>(k - 1, 0);
        }
        // A day moved back can belong to the day before the period.
        const std::int64_t reach = skip_ == Skip::backward ? 1 : 0;
        std::vector<std::int64_t> days;
        for (;; ++k) {
            if (!spend()) return;
            std::int64_t firstDay = 0, endDay = 0;
            switch (rule_.frequency) {
                case Frequency::daily:
                    firstDay = startDay_ + k * interval_;
                    endDay = firstDay + 1;
                    break;
                case Frequency::weekly:
                    firstDay = startWeek + k * 7 * interval_;
                    endDay = firstDay + 7;
                    break;
                case Frequency::monthly: {
                    const std::int64_t monthIndex = startMonth + k * interval_;
                    const std::int64_t year = floorDiv(monthIndex, 12);
                    const auto month = static_cast<unsigned>(monthIndex - year * 12 + 1);
                    firstDay = daysFromCivil(year, month, 1);
                    endDay = firstDay + daysInMonth(year, month);
                    break;
                }
                default: {
                    const std::int64_t year = startYear + k * interval_;
                    firstDay = rule_.byWeekNo.empty() ? daysFromCivil(year, 1, 1) : firstWeek(year);
                    endDay = rule_.byWeekNo.empty() ? daysFromCivil(year + 1, 1, 1) : firstWeek(year + 1);
                    break;
                }
            }
            if ((firstDay - reach) * secondsPerDay >= wallTo_) return;
            days.clear();
            for (std::int64_t day = firstDay; day < endDay; ++day) {
                // Each month's worth of days tested beyond a period's first takes a step, so that years
                // cost no more per step than months.
                if (day > firstDay && (day - firstDay) % 31 == 0 && !spend()) return;
                if (dayAllowed(day)) days.push_back(day);
            }
            const std::size_t found = days.size();
            addMovedDays(firstDay, endDay, days);
            if (days.size() > found) {
                std::sort(days.begin(), days.end());
                days.erase(std::unique(days.begin(), days.end()), days.end());
            }
            if (!givePeriod(days, 0)) return;
        }
    }

    const RecurrenceRule& rule_;
    const std::int64_t wallStart_;
    const bool isDate_;
    const std::int64_t wallFrom_, wallTo_;
    std::size_t& steps_;
    const std::function<bool(std::int64_t)>& keep_;
    const std::int64_t unit_, interval_;
    const Civil start_;
    const std::int64_t startDay_;
    const int startWeekday_, weekStart_;
    std::vector<int> months_;
    Skip skip_ = Skip::omit;
    bool positionInMonth_ = false, positioned_ = false;
    std::vector<int> times_;
    std::vector<std::int64_t> chosen_;
    std::int64_t counted_ = 0;
    std::int64_t lastGiven_ = INT64_MIN;
    bool firstOfPeriod_ = true;
    bool cut_ = false;
};

}  // namespace

Expansion expand(const RecurrenceRule& rule, std::int64_t wallStart, bool isDate, std::int64_t wallFrom,
                 std::int64_t wallTo, std::size_t& steps,
                 const std::function<bool(std::int64_t wall)>& keep) {
    if (!rule.scale.empty() && rule.scale != "GREGORIAN") {
        return expandInScale(rule, wallStart, isDate, wallFrom, wallTo, steps, keep);
    }
    if (!expandable(rule, isDate)) return Expansion::refused;
    return Expander(rule, wallStart, isDate, wallFrom, wallTo, steps, keep).run();
}

}  // namespace platform::calendar
