// Rules of another calendar scale, through ICU's calendars.
#include <unicode/ucal.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "Platform/Calendar/CivilDays.hpp"
#include "Platform/Calendar/Recurrence.hpp"

namespace platform::calendar {

namespace {

constexpr double millisPerDay = 86400000.0;

struct CalendarClose {
    void operator()(UCalendar* calendar) const { ucal_close(calendar); }
};

// A month as ICU numbers it: from 0, in a year of the calendar's own count, with the leap flag of the
// Chinese calendars. ICU's Hebrew months always count Adar I (5), which a common year lacks.
struct ScaleMonth {
    std::int32_t year = 0;
    std::int32_t month = 0;
    std::int32_t leap = 0;
};

class ScaleCalendar {
  public:
    // The calendar ICU knows by the rule's name; none for a name it does not know (it would answer with
    // the Gregorian calendar).
    static std::optional<ScaleCalendar> open(const std::string& scale) {
        if (scale.empty() || scale.size() > 40) return std::nullopt;
        std::string name;
        for (const char c : scale) {
            if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-') {
                return std::nullopt;
            }
            name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        UErrorCode status = U_ZERO_ERROR;
        static const UChar utc[] = u"UTC";
        std::unique_ptr<UCalendar, CalendarClose> calendar(
            ucal_open(utc, -1, ("@calendar=" + name).c_str(), UCAL_DEFAULT, &status));
        if (U_FAILURE(status) || calendar == nullptr) return std::nullopt;
        const char* type = ucal_getType(calendar.get(), &status);
        if (U_FAILURE(status) || type == nullptr || name != type) return std::nullopt;
        return ScaleCalendar(std::move(calendar), name == "hebrew", name == "chinese" || name == "dangi");
    }

    bool failed() const { return U_FAILURE(status_); }
    bool lunisolar() const { return lunisolar_; }

    ScaleMonth monthOf(std::int64_t day) {
        ucal_setMillis(calendar_.get(), static_cast<double>(day) * millisPerDay, &status_);
        return current();
    }
    std::int32_t dayOfMonth(std::int64_t day) {
        ucal_setMillis(calendar_.get(), static_cast<double>(day) * millisPerDay, &status_);
        return ucal_get(calendar_.get(), UCAL_DATE, &status_);
    }

    // The first day of `month` (days since 1970-01-01), or none when its year lacks it.
    std::optional<std::int64_t> monthStart(const ScaleMonth& month) {
        UCalendar* calendar = calendar_.get();
        ucal_clear(calendar);
        ucal_set(calendar, UCAL_EXTENDED_YEAR, month.year);
        ucal_set(calendar, UCAL_MONTH, month.month);
        ucal_set(calendar, UCAL_IS_LEAP_MONTH, month.leap);
        ucal_set(calendar, UCAL_DATE, 1);
        const std::int64_t day = now();
        const ScaleMonth found = current();
        if (found.year != month.year || found.month != month.month || found.leap != month.leap)
            return std::nullopt;
        return day;
    }

    // `months` months after the month that starts on `day`, which must be one: the month and its first day.
    std::pair<ScaleMonth, std::int64_t> monthsAfter(std::int64_t day, std::int32_t months) {
        ucal_setMillis(calendar_.get(), static_cast<double>(day) * millisPerDay, &status_);
        ucal_add(calendar_.get(), UCAL_MONTH, months, &status_);
        const std::int64_t first = now();
        return {current(), first};
    }

    // Whole months from the month that starts on `day` to the instant `toDay`.
    std::int64_t monthsBetween(std::int64_t day, std::int64_t toDay) {
        ucal_setMillis(calendar_.get(), static_cast<double>(day) * millisPerDay, &status_);
        return ucal_getFieldDifference(calendar_.get(), static_cast<double>(toDay) * millisPerDay, UCAL_MONTH,
                                       &status_);
    }

    // The month before a month that its year lacks: the common month before a leap month of the Chinese
    // calendars, Shevat before the Hebrew Adar I.
    std::optional<ScaleMonth> monthBeforeMissing(const ScaleMonth& month) const {
        if (month.leap != 0) return ScaleMonth{month.year, month.month, 0};
        if (hebrew_ && month.month == 5) return ScaleMonth{month.year, 4, 0};
        return std::nullopt;
    }

  private:
    ScaleCalendar(std::unique_ptr<UCalendar, CalendarClose> calendar, bool hebrew, bool lunisolar)
        : calendar_(std::move(calendar)), hebrew_(hebrew), lunisolar_(lunisolar) {}

    std::int64_t now() {
        const double millis = ucal_getMillis(calendar_.get(), &status_);
        return static_cast<std::int64_t>(std::floor(millis / millisPerDay));
    }
    ScaleMonth current() {
        UCalendar* calendar = calendar_.get();
        return {ucal_get(calendar, UCAL_EXTENDED_YEAR, &status_), ucal_get(calendar, UCAL_MONTH, &status_),
                ucal_get(calendar, UCAL_IS_LEAP_MONTH, &status_)};
    }

    std::unique_ptr<UCalendar, CalendarClose> calendar_;
    bool hebrew_ = false;
    bool lunisolar_ = false;  // the Chinese calendars, whose months come from the moon's computed phases
    UErrorCode status_ = U_ZERO_ERROR;
};

bool anniversary(const RecurrenceRule& rule) {
    return (rule.frequency == RecurrenceRule::Frequency::yearly ||
            rule.frequency == RecurrenceRule::Frequency::monthly) &&
           rule.interval >= 1 && rule.count >= 0 && rule.bySecond.empty() && rule.byMinute.empty() &&
           rule.byHour.empty() && rule.byDay.empty() && rule.byMonthDay.empty() && rule.byYearDay.empty() &&
           rule.byWeekNo.empty() && rule.byMonth.empty() && rule.bySetPos.empty();
}

}  // namespace

// Each period is found from the start's own date in the rule's calendar, never from a neighbour, so
// whichever period a range begins with, the occurrences are the same. A month the year lacks or a day
// the month lacks is left out or moved as SKIP says: back to the month (or day) before, or on to the
// one after.
Expansion expandInScale(const RecurrenceRule& rule, std::int64_t wallStart, bool isDate,
                        std::int64_t wallFrom, std::int64_t wallTo, std::size_t& steps,
                        const std::function<bool(std::int64_t wall)>& keep) {
    if (!anniversary(rule)) return Expansion::refused;
    auto opened = ScaleCalendar::open(rule.scale);
    if (!opened) return Expansion::refused;
    ScaleCalendar& calendar = *opened;
    const std::size_t stepsPerPeriod = calendar.lunisolar() ? 1000 : 100;
    // Steps before the first period: finding the start in the calendar (two periods' worth), and the
    // jump to the range (twenty: ICU searches for the count of months between, month by month in the
    // Hebrew calendar).
    const auto spend = [&](std::size_t periods) {
        if (steps < periods * stepsPerPeriod) {
            steps = 0;
            return false;
        }
        steps -= periods * stepsPerPeriod;
        return true;
    };
    if (!spend(2)) return Expansion::cut;
    using Skip = RecurrenceRule::Skip;
    const bool yearly = rule.frequency == RecurrenceRule::Frequency::yearly;
    const std::int64_t startDay = floorDiv(wallStart, secondsPerDay);
    const std::int64_t secondOfDay = isDate ? 0 : wallStart - startDay * secondsPerDay;
    const ScaleMonth startMonth = calendar.monthOf(startDay);
    const std::int32_t startDate = calendar.dayOfMonth(startDay);
    const std::int64_t startMonthFirst = startDay - (startDate - 1);
    const std::int64_t lastDay = floorDiv(wallTo, secondsPerDay) + 1;
    const std::int32_t lastYear = calendar.monthOf(lastDay).year;
    if (calendar.failed()) return Expansion::refused;

    // The day the rule names in a month that starts on `first`, moved as SKIP says when it lacks it.
    const auto dayIn = [&](std::int64_t first, std::int64_t next) -> std::optional<std::int64_t> {
        if (first + startDate <= next) return first + startDate - 1;
        if (rule.skip == Skip::omit) return std::nullopt;
        return rule.skip == Skip::backward ? next - 1 : next;
    };
    // The first days of the month `month` and of the one after it, moved as SKIP says when its year lacks it.
    const auto monthDays =
        [&](const ScaleMonth& month) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        std::optional<std::int64_t> first = calendar.monthStart(month);
        if (!first) {
            const auto before = calendar.monthBeforeMissing(month);
            if (rule.skip == Skip::omit || !before) return std::nullopt;
            first = calendar.monthStart(*before);
            if (!first) return std::nullopt;
            if (rule.skip == Skip::forward) first = calendar.monthsAfter(*first, 1).second;
        }
        return std::pair{*first, calendar.monthsAfter(*first, 1).second};
    };

    // Periods are counted from the start's: years are found from the start's year directly; months from
    // the first month of the range's period, itself a whole number of months after the start's.
    std::int64_t k = 0;
    if (rule.count == 0 && wallFrom > wallStart) {
        if (!spend(20)) return Expansion::cut;
        const std::int64_t fromDay = floorDiv(wallFrom, secondsPerDay);
        const std::int64_t apart = yearly ? calendar.monthOf(fromDay).year - startMonth.year
                                          : calendar.monthsBetween(startMonthFirst, fromDay);
        k = std::max<std::int64_t>(apart / rule.interval - 1, 0);
    }
    constexpr std::int64_t mostMonths = 130000;  // more than the years 1 to 9999 hold
    if (!yearly && k * rule.interval > mostMonths) return Expansion::complete;
    std::int64_t month =
        k == 0 ? startMonthFirst
               : calendar.monthsAfter(startMonthFirst, static_cast<std::int32_t>(k * rule.interval)).second;
    std::int64_t counted = 0;
    std::int64_t lastGiven = INT64_MIN;
    for (;; ++k) {
        if (!spend(1)) return Expansion::cut;
        std::optional<std::int64_t> day;
        if (yearly) {
            const std::int64_t year = startMonth.year + k * rule.interval;
            if (year > lastYear) return Expansion::complete;
            if (const auto days =
                    monthDays({static_cast<std::int32_t>(year), startMonth.month, startMonth.leap})) {
                day = dayIn(days->first, days->second);
            }
        } else {
            if (month > lastDay || k * rule.interval > mostMonths) return Expansion::complete;
            const std::int64_t next = calendar.monthsAfter(month, 1).second;
            day = dayIn(month, next);
            month = rule.interval == 1
                        ? next
                        : calendar.monthsAfter(month, static_cast<std::int32_t>(rule.interval)).second;
        }
        if (calendar.failed()) return Expansion::cut;
        if (!day) continue;
        const std::int64_t wall = *day * secondsPerDay + secondOfDay;
        if (wall < wallStart || wall <= lastGiven) continue;
        lastGiven = wall;
        if (rule.count > 0 && ++counted > rule.count) return Expansion::complete;
        if (wall < wallFrom) continue;
        if (wall >= wallTo || !keep(wall)) return Expansion::complete;
    }
}

}  // namespace platform::calendar
