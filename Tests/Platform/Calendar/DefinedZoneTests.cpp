// Zones as calendar files define them, checked against the system's zone files read for the same zone;
// and what finding a year's changes costs, however far the year lies from the zone's first change.
#include "Platform/Calendar/DefinedZone.hpp"

#include <gtest/gtest.h>

#include "Platform/Calendar/CivilDays.hpp"
#include "Platform/Calendar/ZoneInfo.hpp"

namespace platform::calendar {
namespace {

using Observance = DefinedZone::Observance;

std::int64_t wall(std::int64_t year, unsigned month, unsigned day, int hour) {
    return daysFromCivil(year, month, day) * secondsPerDay + hour * 3600;
}

// A yearly change on the n-th (or, negative, the n-th last) Sunday of a month.
RecurrenceRule sundayOf(int month, int position) {
    RecurrenceRule rule;
    rule.frequency = RecurrenceRule::Frequency::yearly;
    rule.byMonth = {{month, false}};
    rule.byDay = {{7, position}};
    return rule;
}

Observance observance(std::int64_t start, int from, int to, std::vector<Observance::Rule> rules) {
    return {start, from * 60, to * 60, std::move(rules), {}};
}

// Zones as mail programs write them: today's rule, from the year 1601.
DefinedZone invitationZone(int standard, int summer, RecurrenceRule toStandard, int standardHour,
                           RecurrenceRule toSummer, int summerHour) {
    auto zone =
        DefinedZone::of({observance(wall(1601, 1, 1, standardHour), summer, standard, {{toStandard, {}}}),
                         observance(wall(1601, 1, 1, summerHour), standard, summer, {{toSummer, {}}})});
    EXPECT_TRUE(zone);
    return *zone;
}

// Every six hours and a quarter of each year from `first` to `last`, and every second around each change
// the system's zone makes in them.
void expectAgreement(DefinedZone& zone, const std::string& name, std::int64_t first, std::int64_t last) {
    const auto system = ZoneInfo::named(name);
    ASSERT_TRUE(system) << name;
    std::size_t steps = 10000000;
    int mismatches = 0;
    const auto check = [&](std::int64_t utc) {
        const auto offset = zone.offsetAt(utc, steps);
        if ((!offset || *offset != system->offsetAt(utc)) && ++mismatches <= 3) {
            ADD_FAILURE() << name << " at " << utc << ": " << (offset ? *offset : -1) << " against "
                          << system->offsetAt(utc);
        }
    };
    for (std::int64_t utc = wall(first, 1, 1, 0); utc < wall(last + 1, 1, 1, 0); utc += 6 * 3600 + 900) {
        check(utc);
        if (system->offsetAt(utc) != system->offsetAt(utc + 6 * 3600 + 900)) {
            for (std::int64_t near = utc; near < utc + 6 * 3600 + 900; near += 60) {
                if (system->offsetAt(near) != system->offsetAt(near + 60)) {
                    for (std::int64_t second = near; second <= near + 60; ++second) check(second);
                }
            }
        }
    }
}

TEST(DefinedZone, ZonesAsInvitationsAndZoneListingsWriteThemAgreeWithTheSystemsZones) {
    // North and south of the equator, and half an hour off: their present rules, from 1601, compared
    // where the system's zone has kept them, past its listed changes too.
    auto berlin = invitationZone(60, 120, sundayOf(10, -1), 3, sundayOf(3, -1), 2);
    expectAgreement(berlin, "Europe/Berlin", 1997, 2060);
    auto sydney = invitationZone(600, 660, sundayOf(4, 1), 3, sundayOf(10, 1), 2);
    expectAgreement(sydney, "Australia/Sydney", 2009, 2060);
    auto stJohns = invitationZone(-210, -150, sundayOf(11, 1), 2, sundayOf(3, 2), 2);
    expectAgreement(stJohns, "America/St_Johns", 2012, 2060);

    // New York as zone listings write it: rules that end (UNTIL, as an instant) and the rules after,
    // and a change given as an extra date.
    const auto until = [](std::int64_t year, unsigned month, unsigned day, int hour) {
        return std::optional<std::int64_t>(wall(year, month, day, hour));
    };
    auto newYork = DefinedZone::of({
        observance(wall(1967, 10, 29, 2), -240, -300, {{sundayOf(10, -1), until(2006, 10, 29, 6)}}),
        observance(wall(1987, 4, 5, 2), -300, -240, {{sundayOf(4, 1), until(2006, 4, 2, 7)}}),
        {wall(1974, 1, 6, 2), -300 * 60, -240 * 60, {}, {wall(1975, 2, 23, 2)}},
        observance(wall(2007, 3, 11, 2), -300, -240, {{sundayOf(3, 2), {}}}),
        observance(wall(2007, 11, 4, 2), -240, -300, {{sundayOf(11, 1), {}}}),
    });
    ASSERT_TRUE(newYork);
    expectAgreement(*newYork, "America/New_York", 1987, 2045);
}

TEST(DefinedZone, ARuleWhoseLastChangeLiesCenturiesBackStillHoldsAfterIt) {
    // Each zone's rule last changed the clocks to +01:00 more than a cycle of the calendar before the time
    // asked, and after the other observance's only change, to +02:00.
    RecurrenceRule counted = sundayOf(10, -1);
    counted.count = 10;  // the last in 1610
    RecurrenceRule everyFiveCenturies;
    everyFiveCenturies.frequency = RecurrenceRule::Frequency::yearly;
    everyFiveCenturies.interval = 500;  // 1, 501, 1001, 1501, 2001
    const struct {
        const char* what;
        std::vector<Observance> observances;
        std::int64_t at;
    } cases[] = {
        {"a counted rule that ended",
         {observance(wall(1601, 10, 28, 3), 120, 60, {{counted, {}}}),
          observance(wall(1605, 6, 1, 2), 60, 120, {})},
         wall(2026, 1, 5, 9)},
        {"periods further apart than a cycle",
         {observance(wall(1, 1, 1, 3), 120, 60, {{everyFiveCenturies, {}}}),
          observance(wall(1400, 6, 1, 2), 60, 120, {})},
         wall(1990, 1, 5, 9)},
    };
    for (const auto& c : cases) {
        auto zone = DefinedZone::of(c.observances);
        ASSERT_TRUE(zone) << c.what;
        std::size_t steps = 200000;
        EXPECT_EQ(zone->offsetAt(c.at, steps), 3600) << c.what;
    }
}

TEST(DefinedZone, AYearCostsTheSameStepsHoweverFarFromTheFirstChange) {
    auto berlin = invitationZone(60, 120, sundayOf(10, -1), 3, sundayOf(3, -1), 2);
    std::size_t spent = 0;
    for (const std::int64_t year : {2026, 1602, 2500, 9999}) {
        std::size_t steps = 100000;
        ASSERT_TRUE(berlin.offsetAt(wall(year, 7, 1, 0), steps)) << year;
        if (spent == 0) spent = 100000 - steps;
        EXPECT_LE(100000 - steps, spent + 10) << year;
        // Asked again, the year is known.
        const std::size_t before = steps;
        ASSERT_TRUE(berlin.offsetAt(wall(year, 12, 1, 0), steps));
        EXPECT_EQ(steps, before);
    }
    EXPECT_LT(spent, 200u);
}

TEST(DefinedZone, YearsAskedInTurnOrNotGiveTheSameOffsetsAndInTurnCostLess) {
    // New York as zone listings write it, with rules that end and a change given as an extra date, each
    // year from 1970 to 2030 asked forwards, then backwards of a fresh zone.
    const auto newYork = [] {
        return *DefinedZone::of({
            observance(wall(1967, 10, 29, 2), -240, -300, {{sundayOf(10, -1), wall(2006, 10, 29, 6)}}),
            observance(wall(1987, 4, 5, 2), -300, -240, {{sundayOf(4, 1), wall(2006, 4, 2, 7)}}),
            {wall(1974, 1, 6, 2), -300 * 60, -240 * 60, {}, {wall(1975, 2, 23, 2)}},
            observance(wall(2007, 3, 11, 2), -300, -240, {{sundayOf(3, 2), {}}}),
            observance(wall(2007, 11, 4, 2), -240, -300, {{sundayOf(11, 1), {}}}),
        });
    };
    std::vector<std::int64_t> instants;
    for (std::int64_t utc = wall(1970, 1, 1, 0); utc < wall(2031, 1, 1, 0); utc += 5 * secondsPerDay + 3600)
        instants.push_back(utc);
    const auto offsets = [&](DefinedZone zone, bool forwards, std::size_t& spent) {
        std::vector<std::int64_t> out(instants.size());
        std::size_t steps = 10000000;
        for (std::size_t i = 0; i < instants.size(); ++i) {
            const std::size_t at = forwards ? i : instants.size() - 1 - i;
            const auto offset = zone.offsetAt(instants[at], steps);
            out[at] = offset ? *offset : -1;
        }
        spent = 10000000 - steps;
        return out;
    };
    std::size_t forwardSteps = 0, backwardSteps = 0;
    EXPECT_EQ(offsets(newYork(), true, forwardSteps), offsets(newYork(), false, backwardSteps));
    EXPECT_LT(forwardSteps * 3, backwardSteps * 2);
}

TEST(DefinedZone, ZonesBuiltToExhaustTheStepsEndWithinThem) {
    // A change every second since 1970; thousands of observances; a rule the expander does not answer.
    RecurrenceRule everySecond;
    everySecond.frequency = RecurrenceRule::Frequency::secondly;
    auto seconds = DefinedZone::of({observance(wall(1970, 1, 1, 0), 60, 0, {{everySecond, {}}})});
    ASSERT_TRUE(seconds);
    std::size_t steps = 200000;
    EXPECT_FALSE(seconds->offsetAt(wall(2026, 3, 1, 9), steps));
    EXPECT_EQ(steps, 0u);
    steps = 200000;
    EXPECT_FALSE(seconds->offsetAt(wall(2027, 3, 1, 9), steps));  // spent once, spent for good
    EXPECT_EQ(steps, 200000u);

    std::vector<Observance> many;
    for (int i = 0; i < 5000; ++i)
        many.push_back(observance(wall(1, 1, 1, 3), 120, 60, {{sundayOf(10, -1), {}}}));
    auto crowded = DefinedZone::of(std::move(many));
    ASSERT_TRUE(crowded);
    steps = 5000;
    EXPECT_FALSE(crowded->offsetAt(wall(2026, 3, 1, 9), steps));
    EXPECT_EQ(steps, 0u);

    RecurrenceRule outOfRange = sundayOf(13, 1);
    EXPECT_FALSE(DefinedZone::of({observance(wall(1970, 1, 1, 0), 60, 0, {{outOfRange, {}}})}));
    EXPECT_FALSE(DefinedZone::of({}));
}

}  // namespace
}  // namespace platform::calendar
