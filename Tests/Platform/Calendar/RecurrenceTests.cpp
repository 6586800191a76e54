// The recurrence expander on its own: dates a calendar lacks, other calendars, the same answer for every
// range, rules it refuses, and the steps that bound hostile rules.
#include "Platform/Calendar/Recurrence.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "Platform/Calendar/CivilDays.hpp"
#include "Support/ProcessorClock.hpp"

namespace platform::calendar {
namespace {

using Frequency = RecurrenceRule::Frequency;

// A rule from its iCalendar text, for the parts these tests use.
RecurrenceRule rule(const std::string& text) {
    RecurrenceRule rule;
    std::stringstream parts(text);
    const auto numbers = [](const std::string& list) {
        std::vector<int> values;
        std::stringstream items(list);
        for (std::string item; std::getline(items, item, ',');) values.push_back(std::stoi(item));
        return values;
    };
    const auto weekday = [](const std::string& name) {
        static const std::vector<std::string> names = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
        return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin()) + 1;
    };
    for (std::string part; std::getline(parts, part, ';');) {
        const std::string name = part.substr(0, part.find('=')), value = part.substr(part.find('=') + 1);
        if (name == "FREQ") {
            static const std::vector<std::string> names = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY",
                                                           "WEEKLY",   "MONTHLY",  "YEARLY"};
            rule.frequency =
                static_cast<Frequency>(std::find(names.begin(), names.end(), value) - names.begin());
        } else if (name == "INTERVAL") {
            rule.interval = std::stoll(value);
        } else if (name == "COUNT") {
            rule.count = std::stoll(value);
        } else if (name == "BYSECOND") {
            rule.bySecond = numbers(value);
        } else if (name == "BYMINUTE") {
            rule.byMinute = numbers(value);
        } else if (name == "BYHOUR") {
            rule.byHour = numbers(value);
        } else if (name == "BYMONTHDAY") {
            rule.byMonthDay = numbers(value);
        } else if (name == "BYYEARDAY") {
            rule.byYearDay = numbers(value);
        } else if (name == "BYWEEKNO") {
            rule.byWeekNo = numbers(value);
        } else if (name == "BYSETPOS") {
            rule.bySetPos = numbers(value);
        } else if (name == "BYMONTH") {
            std::stringstream items(value);
            for (std::string item; std::getline(items, item, ',');) {
                rule.byMonth.push_back({std::stoi(item), item.back() == 'L'});
            }
        } else if (name == "BYDAY") {
            std::stringstream items(value);
            for (std::string item; std::getline(items, item, ',');) {
                const std::string position = item.substr(0, item.size() - 2);
                rule.byDay.push_back(
                    {weekday(item.substr(item.size() - 2)), position.empty() ? 0 : std::stoi(position)});
            }
        } else if (name == "WKST") {
            rule.weekStart = weekday(value);
        } else if (name == "RSCALE") {
            rule.scale = value;
        } else if (name == "SKIP") {
            rule.skip = value == "BACKWARD"  ? RecurrenceRule::Skip::backward
                        : value == "FORWARD" ? RecurrenceRule::Skip::forward
                                             : RecurrenceRule::Skip::omit;
        }
    }
    return rule;
}

// "2025-01-31" or "2025-01-31T09:00:00" on the wall clock.
std::int64_t wall(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second);
    return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * secondsPerDay +
           hour * 3600 + minute * 60 + second;
}

std::string text(std::int64_t wall, bool isDate) {
    const Civil civil = civilFromWall(wall);
    char buffer[40];
    if (isDate) {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(civil.year),
                      civil.month, civil.day);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d",
                      static_cast<long long>(civil.year), civil.month, civil.day, civil.secondOfDay / 3600,
                      civil.secondOfDay / 60 % 60, civil.secondOfDay % 60);
    }
    return buffer;
}

struct Expanded {
    std::vector<std::string> occurrences;
    Expansion result = Expansion::complete;
};

Expanded expanded(const std::string& ruleText, const std::string& start, const std::string& from,
                  const std::string& to, std::size_t steps = 1000000) {
    Expanded out;
    const bool isDate = start.size() == 10;
    out.result =
        expand(rule(ruleText), wall(start), isDate, wall(from), wall(to), steps, [&](std::int64_t at) {
            out.occurrences.push_back(text(at, isDate));
            return true;
        });
    return out;
}

using Lines = std::vector<std::string>;

// The instrumented build takes some four times the processor time of the plain one.
#ifdef __SANITIZE_ADDRESS__
constexpr double kSlowdown = 4;
#else
constexpr double kSlowdown = 1;
#endif

TEST(Recurrence, DatesACalendarLacksAreOmittedOrMovedAsTheRuleSays) {
    const struct {
        std::string rule, start;
        Lines expected;
    } cases[] = {
        {"RSCALE=GREGORIAN;FREQ=MONTHLY;SKIP=BACKWARD;COUNT=4",
         "2025-01-31",
         {"2025-01-31", "2025-02-28", "2025-03-31", "2025-04-30"}},
        {"RSCALE=GREGORIAN;FREQ=MONTHLY;SKIP=FORWARD;COUNT=4",
         "2025-01-31",
         {"2025-01-31", "2025-03-01", "2025-03-31", "2025-05-01"}},
        {"RSCALE=GREGORIAN;FREQ=MONTHLY;COUNT=4",
         "2025-01-31",
         {"2025-01-31", "2025-03-31", "2025-05-31", "2025-07-31"}},
        // Without a calendar named, a date that does not exist is never moved.
        {"FREQ=MONTHLY;SKIP=FORWARD;COUNT=2", "2025-01-31", {"2025-01-31", "2025-03-31"}},
        {"RSCALE=GREGORIAN;FREQ=YEARLY;SKIP=FORWARD;COUNT=3",
         "2024-02-29",
         {"2024-02-29", "2025-03-01", "2026-03-01"}},
        {"RSCALE=GREGORIAN;FREQ=YEARLY;SKIP=BACKWARD;COUNT=3",
         "2024-02-29",
         {"2024-02-29", "2025-02-28", "2026-02-28"}},
        // Two named days moved onto one are one occurrence; a moved day meets the other parts.
        {"RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=30,31;SKIP=BACKWARD;COUNT=4",
         "2025-01-30",
         {"2025-01-30", "2025-01-31", "2025-02-28", "2025-03-30"}},
        {"RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=31;BYDAY=FR;SKIP=BACKWARD;COUNT=2",
         "2025-01-31",
         {"2025-01-31", "2025-02-28"}},
        {"RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=-31;SKIP=BACKWARD;COUNT=3",
         "2025-01-01",
         {"2025-01-01", "2025-01-31", "2025-03-01"}},
    };
    for (const auto& c : cases) {
        const auto out = expanded(c.rule, c.start, c.start, "2030-01-01");
        EXPECT_EQ(out.occurrences, c.expected) << c.rule;
        EXPECT_EQ(out.result, Expansion::complete) << c.rule;
    }
}

TEST(Recurrence, OtherCalendarsCountTheirOwnYearsAndMonths) {
    // 1 Tishrei: the Jewish new year, a yearly all-day event.
    EXPECT_EQ(expanded("RSCALE=HEBREW;FREQ=YEARLY", "2025-09-23", "2025-01-01", "2033-01-01").occurrences,
              (Lines{"2025-09-23", "2026-09-12", "2027-10-02", "2028-09-21", "2029-09-10", "2030-09-28",
                     "2031-09-18", "2032-09-06"}));
    // 1 Adar I 5784 is in a leap month, which the common year 5785 lacks: left out, or moved to Shevat
    // before it or to Adar after it.
    const struct {
        std::string skip;
        Lines expected;
    } leapMonth[] = {
        {"", {"2024-02-10T18:00:00"}},
        {";SKIP=BACKWARD", {"2024-02-10T18:00:00", "2025-01-30T18:00:00"}},
        {";SKIP=FORWARD", {"2024-02-10T18:00:00", "2025-03-01T18:00:00"}},
    };
    for (const auto& c : leapMonth) {
        EXPECT_EQ(
            expanded("RSCALE=HEBREW;FREQ=YEARLY" + c.skip, "2024-02-10T18:00:00", "2024-01-01", "2025-12-31")
                .occurrences,
            c.expected)
            << c.skip;
    }
    // Chinese new year; monthly, the first of each lunar month (a new moon), leap months included.
    EXPECT_EQ(expanded("RSCALE=CHINESE;FREQ=YEARLY", "2025-01-29", "2025-01-01", "2027-01-01").occurrences,
              (Lines{"2025-01-29", "2026-02-17"}));
    const auto months =
        expanded("RSCALE=CHINESE;FREQ=MONTHLY", "2025-01-29", "2025-01-01", "2026-02-17").occurrences;
    ASSERT_EQ(months.size(), 13u);  // the year has a leap sixth month
    for (std::size_t i = 1; i < months.size(); ++i) {
        const std::int64_t apart = (wall(months[i]) - wall(months[i - 1])) / secondsPerDay;
        EXPECT_TRUE(apart == 29 || apart == 30) << months[i - 1] << " to " << months[i];
    }
}

TEST(Recurrence, EveryRangeGetsTheOccurrencesOfTheWhole) {
    // Each rule expanded once over years, and then over ranges that begin anywhere in them: a range must
    // see what the whole expansion has there, however far it lies from the start.
    const struct {
        std::string rule, start;
    } rules[] = {
        {"FREQ=DAILY;INTERVAL=3;BYMONTHDAY=1,-1;BYDAY=MO,TU,WE,TH,FR", "2025-03-10T09:00:00"},
        {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2,3", "2025-03-10T09:00:00"},
        {"FREQ=YEARLY;BYWEEKNO=10,-2;WKST=SU;BYDAY=TU,SA", "2025-03-10T09:00:00"},
        {"FREQ=HOURLY;INTERVAL=5;BYMINUTE=0,30", "2025-03-10T09:00:00"},
        {"FREQ=MINUTELY;INTERVAL=13;BYHOUR=9,10", "2025-03-10T09:00:00"},
        {"RSCALE=GREGORIAN;FREQ=MONTHLY;INTERVAL=5;SKIP=FORWARD", "2025-01-31T09:00:00"},
        {"RSCALE=GREGORIAN;FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29,30;SKIP=BACKWARD", "2024-02-29"},
        {"RSCALE=HEBREW;FREQ=YEARLY", "2025-09-23"},
        {"RSCALE=HEBREW;FREQ=MONTHLY;INTERVAL=7", "2024-11-01T20:00:00"},  // 30 Heshvan 5785
        {"RSCALE=HEBREW;FREQ=MONTHLY;SKIP=BACKWARD", "2024-11-01T20:00:00"},
        {"RSCALE=CHINESE;FREQ=YEARLY;INTERVAL=2;SKIP=BACKWARD",
         "2025-07-25"},  // the leap sixth month's first
        {"RSCALE=CHINESE;FREQ=YEARLY;SKIP=FORWARD", "2025-07-25"},
        {"RSCALE=ISLAMIC-CIVIL;FREQ=MONTHLY;INTERVAL=11", "2025-03-01"},
    };
    for (const auto& r : rules) {
        const bool subDaily =
            r.rule.find("HOURLY") != std::string::npos || r.rule.find("MINUTELY") != std::string::npos;
        const std::string end = subDaily ? "2025-06-01" : "2070-01-01";
        const auto whole = expanded(r.rule, r.start, r.start, end);
        ASSERT_EQ(whole.result, Expansion::complete) << r.rule;
        ASSERT_GT(whole.occurrences.size(), 5u) << r.rule;
        for (std::size_t i = 1; i < whole.occurrences.size(); i += whole.occurrences.size() / 7 + 1) {
            for (const std::int64_t shift : {-86400 * 40, -3600, 0, 1, 86400 * 3}) {
                const std::int64_t from = wall(whole.occurrences[i]) + shift;
                const std::int64_t to = std::min(from + (subDaily ? 86400 * 2 : 86400 * 800), wall(end));
                Lines expected;
                for (const auto& occurrence : whole.occurrences) {
                    if (wall(occurrence) >= from && wall(occurrence) < to) expected.push_back(occurrence);
                }
                const auto part = expanded(r.rule, r.start, text(from, false), text(to, false));
                EXPECT_EQ(part.occurrences, expected) << r.rule << " from " << text(from, false);
            }
        }
    }
}

TEST(Recurrence, RulesItCannotAnswerAreRefused) {
    for (const std::string refused :
         {"FREQ=DAILY;BYMONTHDAY=32", "FREQ=YEARLY;BYWEEKNO=54", "FREQ=YEARLY;BYYEARDAY=367",
          "FREQ=YEARLY;BYMONTH=13", "FREQ=YEARLY;BYSETPOS=100000", "FREQ=DAILY;BYHOUR=24",
          "FREQ=DAILY;INTERVAL=0", "FREQ=YEARLY;BYDAY=54MO", "FREQ=YEARLY;BYMONTH=5L",
          // A date has no time of day for these to name.
          "FREQ=DAILY;BYHOUR=9", "FREQ=HOURLY", "RSCALE=GREGORIAN;FREQ=SECONDLY;BYHOUR=18",
          // Other calendars: only anniversaries of the start, in calendars ICU knows.
          "RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=13;BYMONTHDAY=30", "RSCALE=HEBREW;FREQ=DAILY",
          "RSCALE=CHINESE;FREQ=MONTHLY;BYDAY=1MO", "RSCALE=KLINGON;FREQ=YEARLY",
          "RSCALE=HEBREW/../X;FREQ=YEARLY"}) {
        EXPECT_EQ(expanded(refused, "2025-03-10", "2025-01-01", "2026-01-01").result, Expansion::refused)
            << refused;
    }
    // At the edges of what is allowed.
    for (const std::string allowed :
         {"FREQ=YEARLY;BYDAY=53MO,-53SU", "FREQ=YEARLY;BYYEARDAY=366,-366;BYWEEKNO=53,-53",
          "FREQ=DAILY;BYSECOND=60;BYMINUTE=59;BYHOUR=23"}) {
        EXPECT_EQ(expanded(allowed, "2025-03-10T09:00:00", "2025-01-01", "2026-01-01").result,
                  Expansion::complete)
            << allowed;
    }
}

TEST(Recurrence, HostileRulesEndWithinTheirSteps) {
    // Rules that never or seldom give an occurrence: one that is not counted jumps to the range and is
    // answered there; one that is counted walks from its start, ends once its steps are spent and says
    // so. Neither costs more than its steps allow.
    const struct {
        std::string rule, start;
        bool cut;
    } cases[] = {
        {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", "2025-01-01T00:00:00", false},
        {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30;COUNT=5", "0001-01-01T00:00:00", true},
        {"FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30;COUNT=5", "1960-01-01T00:00:00", true},
        {"RSCALE=GREGORIAN;FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30;COUNT=5", "0001-01-01", false},
        {"FREQ=MINUTELY;BYSETPOS=-1;BYSECOND=0,1,2;COUNT=100000000", "0001-01-01T00:00:00", true},
        {"RSCALE=HEBREW;FREQ=MONTHLY;COUNT=1000000", "0001-01-01", true},
        {"RSCALE=CHINESE;FREQ=YEARLY;COUNT=1000000", "0001-01-01", true},
        {"RSCALE=CHINESE;FREQ=MONTHLY", "0001-01-01", false},
    };
    for (const auto& c : cases) {
        std::size_t steps = 200000;
        const auto began = quillet::test::threadProcessorSeconds();
        const auto out = expand(rule(c.rule), wall(c.start), c.start.size() == 10, wall("9000-01-01"),
                                wall("9000-01-02"), steps, [](std::int64_t) { return true; });
        const double spent = quillet::test::threadProcessorSeconds() - began;
        EXPECT_EQ(out, c.cut ? Expansion::cut : Expansion::complete) << c.rule;
        if (c.cut) {
            EXPECT_EQ(steps, 0u) << c.rule;
        }
        EXPECT_LT(spent, 2.0 * kSlowdown) << c.rule;
    }
    // Before 1970 too, a day the parts do not allow gives no time: only Monday's hours.
    const auto mondays = expanded("FREQ=HOURLY;BYDAY=MO", "1960-01-01T00:00:00", "1960-01-01", "1960-01-06");
    ASSERT_EQ(mondays.occurrences.size(), 24u);
    EXPECT_EQ(mondays.occurrences.front(), "1960-01-04T00:00:00");
    EXPECT_EQ(mondays.occurrences.back(), "1960-01-04T23:00:00");
}

}  // namespace
}  // namespace platform::calendar
