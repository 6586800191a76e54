// The calendar command over iCalendar files: the range and its usage errors, the access states, and the
// events with recurrences expanded, attendees and join links.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "EngineProcess.hpp"
#include "QuilletEngine/AppleCalendar.hpp"
#include "QuilletEngine/ISO8601DateFormatter.hpp"
#include "QuilletEngine/JsonWriter.hpp"
#include "Support/TempDir.hpp"

namespace quillet {
namespace {

using nlohmann::json;
using test::runEngine;

std::string errorLine(std::string_view code, std::string_view message) {
    JsonWriter writer;
    writer.beginObject().key("error").beginObject().field("code", code).field("message", message);
    writer.endObject().endObject();
    return writer.take() + "\n";
}

// The instrumented engine takes some four times the processor time of the plain one.
#ifdef __SANITIZE_ADDRESS__
constexpr double kCalendarSlowdown = 4;
#else
constexpr double kCalendarSlowdown = 1;
#endif

test::EngineOptions withCalendar(const std::filesystem::path& folder) {
    test::EngineOptions options;
    options.env["QUILLET_CALENDAR_DIR"] = folder.string();
    options.env["EMAIL"] = "me@example.org";
    options.env["TZ"] = "UTC";  // floating times are local
    return options;
}

std::string calendar(const std::string& name, const std::string& events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quillet tests//EN\r\n" +
           (name.empty() ? "" : "X-WR-CALNAME:" + name + "\r\n") + events + "END:VCALENDAR\r\n";
}

TEST(CalendarCommand, RangeErrorsComeFirstAndInOrder) {
    test::TempDir dir;
    const std::string range = "--from and --to must be ISO 8601 instants, from before to";
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"calendar"}, "Missing --from"},
        {{"calendar", "--to", "2025-03-04T10:00:00Z"}, "Missing --from"},
        {{"calendar", "--from=", "--to", "2025-03-04T10:00:00Z"}, "Missing --from"},
        {{"calendar", "--from", "2025-03-04T10:00:00Z"}, "Missing --to"},
        {{"calendar", "--from", "yesterday"}, range},  // --from is parsed before --to is looked at
        {{"calendar", "--from", "2025-03-04", "--to", "2025-03-05T00:00:00Z"}, range},
        {{"calendar", "--from", "2025-03-04T10:00:00.5Z", "--to", "2025-03-05T00:00:00Z"}, range},
        {{"calendar", "--from", "2025-02-30T10:00:00Z", "--to", "2025-03-05T00:00:00Z"}, range},
        {{"calendar", "--from", "2025-03-04T10:00:00Z", "--to", "2025-03-04T10:00:00Z"}, range},
        {{"calendar", "--from", "2025-03-04T10:00:00Z", "--to", "2025-03-04T10:00:00+01:00"}, range},
    };
    for (const auto& c : cases) {
        const auto run = runEngine(c.words, withCalendar(dir.path()));
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, errorLine("usage", c.message));
    }
}

TEST(CalendarCommand, AccessStatesGiveNoEventsAndNoError) {
    test::TempDir dir;
    test::writeFile(dir / "not-a-folder", "x");
    const std::vector<std::string> range = {"calendar", "--from", "2025-03-01T00:00:00Z", "--to",
                                            "2025-04-01T00:00:00Z"};
    auto withRequest = range;
    withRequest.push_back("--request");
    const struct {
        std::filesystem::path folder;
        std::vector<std::string> words;
        std::string expected;
    } cases[] = {
        {dir / "absent", range, R"({"access":"not_asked","events":[]})"},
        {dir / "absent", withRequest, R"({"access":"not_asked","events":[]})"},
        {dir / "not-a-folder", withRequest, R"({"access":"denied","events":[]})"},
        {dir.path(), range, R"({"access":"allowed","events":[]})"},
    };
    for (const auto& c : cases) {
        const auto run = runEngine(c.words, withCalendar(c.folder));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.expected + "\n") << c.folder;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));  // asking changes nothing on disk
}

TEST(CalendarCommand, EventsWithRecurrencesAttendeesAndLinks) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "work");
    // A weekly meeting in Berlin time: one occurrence excluded, one moved by an override.
    test::writeFile(dir / "work" / "calendar.ics",
                    calendar("Work",
                             "BEGIN:VEVENT\r\nUID:weekly@x\r\n"
                             "DTSTART;TZID=Europe/Berlin:20250303T100000\r\n"
                             "DTEND;TZID=Europe/Berlin:20250303T103000\r\n"
                             "RRULE:FREQ=WEEKLY;COUNT=4\r\n"
                             "EXDATE;TZID=Europe/Berlin:20250310T100000\r\n"
                             "SUMMARY:Standup\r\n"
                             "URL:https://intranet.example.org/standup\r\n"
                             "DESCRIPTION:Dial in at https://zoom.us/j/999\r\n"
                             "ORGANIZER;CN=Ann:mailto:ann@example.org\r\n"
                             "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:MAILTO:ANN@example.org\r\n"
                             "ATTENDEE;CN=Me;PARTSTAT=DELEGATED:MAILTO:B%C3%B6b+x@Example.org\r\n"
                             "ATTENDEE;CN=Room;CUTYPE=ROOM:mailto:room@example.org\r\n"
                             "ATTENDEE;CN=Projector;CUTYPE=RESOURCE:mailto:projector@example.org\r\n"
                             "ATTENDEE;ROLE=CHAIR;PARTSTAT=DECLINED:mailto:c%ZZ@example.org\r\n"
                             "ATTENDEE;PARTSTAT=TENTATIVE:tel:+15551234\r\n"
                             "ATTENDEE;CN=Me;PARTSTAT=IN-PROCESS:mailto:me@example.org\r\n"
                             "END:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:weekly@x\r\n"
                             "RECURRENCE-ID;TZID=Europe/Berlin:20250317T100000\r\n"
                             "DTSTART:20250318T150000Z\r\nDTEND:20250318T153000Z\r\n"
                             "SUMMARY:Standup (moved)\r\nEND:VEVENT\r\n"));
    // A second calendar, without a name: events without identifiers, links only in text, long notes.
    const std::string notes(9000, 'n');
    test::writeFile(
        dir / "home.ics",
        calendar("",
                 "BEGIN:VEVENT\r\nDTSTART:20250303T090000Z\r\nDTEND:20250303T100000Z\r\n"
                 "LOCATION:Room 2 / https://teams.microsoft.com/l/meetup-join/abc\r\n"
                 "DESCRIPTION:see https://zoom.us/j/1\r\nEND:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20250320\r\nSUMMARY:Holiday\r\n"
                 "DESCRIPTION:" +
                     notes +
                     "\r\nEND:VEVENT\r\n"
                     "BEGIN:VEVENT\r\nUID:same-start\r\nDTSTART:20250303T090000Z\r\n"
                     "LOCATION:notzoom.us/j/2 or https://x.meet.jit.si/room\r\nEND:VEVENT\r\n"
                     "BEGIN:VEVENT\r\nUID:outside\r\nDTSTART:20250501T090000Z\r\nEND:VEVENT\r\n"));
    test::writeFile(dir / "broken.ics", "this is not a calendar");
    test::writeFile(dir / "notes.txt",
                    calendar("Ignored", "BEGIN:VEVENT\r\nDTSTART:20250303T090000Z\r\nEND:VEVENT\r\n"));

    const auto run =
        runEngine({"calendar", "--from", "2025-03-01T00:00:00Z", "--to", "2025-04-01T00:00:00+02:00"},
                  withCalendar(dir.path()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json result = json::parse(run.out);
    EXPECT_EQ(result["access"], "allowed");
    std::vector<std::string> listed;
    for (const auto& event : result["events"]) {
        listed.push_back(event["startsAt"].get<std::string>() + " " + event["title"].get<std::string>());
    }
    // Sorted by start; equal starts keep the store's order (files by name, then position in the file).
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "2025-03-03T09:00:00Z ", "2025-03-03T09:00:00Z ", "2025-03-03T09:00:00Z Standup",
                          "2025-03-18T15:00:00Z Standup (moved)", "2025-03-20T00:00:00Z Holiday",
                          "2025-03-24T09:00:00Z Standup"}));
    const auto& events = result["events"];

    const std::string teams =
        R"({"externalId":"home#0@1740992400","title":"","startsAt":"2025-03-03T09:00:00Z",)"
        R"("endsAt":"2025-03-03T10:00:00Z","allDay":false,)"
        R"("conferenceUrl":"https://teams.microsoft.com/l/meetup-join/abc","attendees":[],)"
        R"("calendarId":"home","calendarType":"other","description":"see https://zoom.us/j/1"})";
    EXPECT_EQ(events[0].dump(), json::parse(teams).dump());
    EXPECT_EQ(events[1]["externalId"], "same-start@1740992400");
    EXPECT_EQ(events[1]["icalUid"], "same-start");
    EXPECT_EQ(events[1]["conferenceUrl"], "https://x.meet.jit.si/room");  // a subdomain, not a glued label
    EXPECT_EQ(events[1]["endsAt"], "2025-03-03T09:00:00Z");

    const auto& standup = events[2];
    EXPECT_EQ(standup["externalId"], "weekly@x@1740992400");
    EXPECT_EQ(standup["conferenceUrl"], "https://intranet.example.org/standup");  // the URL field wins
    EXPECT_EQ(standup["calendarId"], "work/calendar");
    EXPECT_EQ(standup["calendarName"], "Work");
    const json attendees = json::parse(
        R"([{"name":"Ann","email":"ANN@example.org","response":"accepted","organizer":true,"self":false},)"
        R"({"name":"Me","email":"Böb+x@Example.org","response":"accepted","organizer":false,"self":false},)"
        R"({"response":"declined","organizer":true,"self":false},)"
        R"({"response":"tentative","organizer":false,"self":false},)"
        R"({"name":"Me","email":"me@example.org","response":"accepted","organizer":false,"self":true}])");
    EXPECT_EQ(standup["attendees"], attendees);
    EXPECT_NE(events[5]["externalId"], standup["externalId"]);  // each occurrence has its own

    const auto& holiday = events[4];
    EXPECT_EQ(holiday["allDay"], true);
    EXPECT_EQ(holiday["endsAt"], "2025-03-21T00:00:00Z");
    EXPECT_FALSE(holiday.contains("icalUid"));
    EXPECT_FALSE(holiday.contains("conferenceUrl"));
    EXPECT_EQ(holiday["description"].get<std::string>().size(), 8000u);
}

TEST(CalendarCommand, RunawayRulesAreBounded) {
    // A rule every second since 1900 must neither hang nor flood the result.
    test::TempDir dir;
    test::writeFile(dir / "spam.ics", calendar("Spam",
                                               "BEGIN:VEVENT\r\nUID:s\r\nDTSTART:19000101T000000Z\r\n"
                                               "RRULE:FREQ=SECONDLY\r\nSUMMARY:tick\r\nEND:VEVENT\r\n"));
    const auto run = runEngine({"calendar", "--from", "2025-03-01T00:00:00Z", "--to", "2025-03-01T00:00:10Z"},
                               withCalendar(dir.path()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json result = json::parse(run.out);
    ASSERT_EQ(result["events"].size(), 10u);
    EXPECT_EQ(result["events"][0]["startsAt"], "2025-03-01T00:00:00Z");
}

TEST(CalendarCommand, CountedRulesAreAnsweredAtTheirRangeAndACutIsSaid) {
    // Every second for 2^31 - 1 seconds, from 2025 to 2093: a day in 2090 is far past any step limit.
    test::TempDir dir;
    test::writeFile(dir / "a.ics",
                    calendar("",
                             "BEGIN:VEVENT\r\nUID:c\r\nDTSTART:20250101T090000Z\r\nDTEND:20250101T090001Z\r\n"
                             "RRULE:FREQ=SECONDLY;COUNT=2147483647\r\nSUMMARY:t\r\nEND:VEVENT\r\n"));
    const auto range = [&](const std::string& from, const std::string& to) {
        auto options = withCalendar(dir.path());
        options.processorSecondsLimit =
            10 * kCalendarSlowdown;  // each range is answered in a few seconds at most
        const auto run = runEngine({"calendar", "--from", from, "--to", to}, options);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.exitCode == 0 ? json::parse(run.out) : json::object();
    };
    json result = range("2090-01-01T00:00:00Z", "2090-01-01T00:00:10Z");
    ASSERT_EQ(result["events"].size(), 10u) << result;
    EXPECT_EQ(result["events"][0]["startsAt"], "2090-01-01T00:00:00Z");
    EXPECT_FALSE(result.contains("truncated"));
    // The last occurrence is 2^31 - 2 seconds after the first.
    EXPECT_EQ(range("2093-01-19T12:14:00Z", "2093-01-19T12:15:00Z")["events"].size(), 7u);
    EXPECT_EQ(range("2094-01-01T00:00:00Z", "2094-01-02T00:00:00Z")["events"].size(), 0u);

    // Hours on a clock that changes: every counted occurrence is there, across both changes of the year.
    // Hours are counted on the wall clock: the skipped 02:30 is read as 03:30, the next hour's occurrence
    // (one instant, listed once), and the repeated 02:30 is its first instance.
    for (const auto& [start, count] :
         {std::pair{"20250329T013000", 29u}, std::pair{"20251025T013000", 30u}}) {
        SCOPED_TRACE(start);
        test::writeFile(dir / "a.ics",
                        calendar("", std::string("BEGIN:VEVENT\r\nUID:c\r\nDTSTART;TZID=Europe/Berlin:") +
                                         start + "\r\nRRULE:FREQ=HOURLY;COUNT=30\r\nEND:VEVENT\r\n"));
        EXPECT_EQ(range("2025-03-01T00:00:00Z", "2025-12-01T00:00:00Z")["events"].size(), count);
    }

    // Products of BY parts, unbounded, jump to the range and are answered there.
    test::writeFile(
        dir / "a.ics",
        calendar("",
                 "BEGIN:VEVENT\r\nUID:c\r\nDTSTART;TZID=Asia/Kolkata:19000101T000000\r\n"
                 "RRULE:FREQ=SECONDLY;BYHOUR=9,10;BYMINUTE=0,15,30,45;BYSECOND=0,30\r\nEND:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:d\r\nDTSTART;TZID=Europe/Berlin:20000105T000000\r\n"
                 "RRULE:FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYDAY=MO,TU,WE,TH,FR;"
                 "BYHOUR=8,9,10,11,12,13,14,15,16,17;BYMINUTE=0,20,40\r\nEND:VEVENT\r\n"));
    result = range("2090-01-02T03:30:00Z", "2090-01-02T14:00:00Z");
    EXPECT_EQ(result["events"].size(), 16u + 7 * 3) << result;
    EXPECT_FALSE(result.contains("truncated"));

    // Every second of every hour by BY parts, over a year: each time is a step, and the limit holds.
    std::string sixty = "0";
    for (int i = 1; i < 60; ++i) sixty += "," + std::to_string(i);
    test::writeFile(dir / "a.ics", calendar("",
                                            "BEGIN:VEVENT\r\nUID:c\r\nDTSTART:20250101T090000Z\r\n"
                                            "RRULE:FREQ=HOURLY;BYMINUTE=" +
                                                sixty + ";BYSECOND=" + sixty + "\r\nEND:VEVENT\r\n"));
    result = range("2090-01-01T00:00:00Z", "2091-01-01T00:00:00Z");
    EXPECT_EQ(result["events"].size(), 100000u);
    EXPECT_EQ(result.value("truncated", false), true);

    // BYSETPOS of hours chooses within each hour.
    test::writeFile(dir / "a.ics", calendar("",
                                            "BEGIN:VEVENT\r\nUID:c\r\nDTSTART:20250101T090000Z\r\n"
                                            "RRULE:FREQ=HOURLY;BYMINUTE=0,10;BYSETPOS=-1\r\nEND:VEVENT\r\n"));
    result = range("2090-01-02T03:05:00Z", "2090-01-02T05:00:00Z");
    ASSERT_EQ(result["events"].size(), 2u) << result;
    EXPECT_EQ(result["events"][0]["startsAt"], "2090-01-02T03:10:00Z");
    EXPECT_EQ(result["events"][1]["startsAt"], "2090-01-02T04:10:00Z");

    // A rule with parts that only stepping can follow still stops at the limit, and says so.
    test::writeFile(dir / "a.ics",
                    calendar("",
                             "BEGIN:VEVENT\r\nUID:c\r\nDTSTART:20250101T090000Z\r\n"
                             "RRULE:FREQ=HOURLY;BYMINUTE=0;COUNT=2000000000\r\nEND:VEVENT\r\n"));
    result = range("2090-01-01T00:00:00Z", "2090-01-02T00:00:00Z");
    EXPECT_EQ(result["events"].size(), 0u);
    EXPECT_EQ(result.value("truncated", false), true) << result;
}

TEST(CalendarCommand, TextsAreReadAsWrittenHoweverManyAttendees) {
    // Escapes are decoded, and every attendee keeps its address: libical formats values into a ring of
    // temporary buffers that a long attendee list wraps around.
    test::TempDir dir;
    std::string attendees;
    for (int i = 0; i < 1500; ++i) {
        attendees += "ATTENDEE;CN=\"Doe, P" + std::to_string(i) +
                     "\";PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL:mailto:p" +
                     std::to_string(i) + "@example.org\r\n";
    }
    test::writeFile(dir / "a.ics", calendar("Work\\, home",
                                            "BEGIN:VEVENT\r\nUID:u\r\nDTSTART:20250303T090000Z\r\n"
                                            "SUMMARY:Plan\\, review\\; C:\\\\x\r\n"
                                            "LOCATION:Room 2\\, floor 1\r\n"
                                            "DESCRIPTION:Agenda:\\n1. https://zoom.us/j/1\\, or phone\r\n" +
                                                attendees + "END:VEVENT\r\n"));
    const auto run = runEngine({"calendar", "--from", "2025-03-01T00:00:00Z", "--to", "2025-04-01T00:00:00Z"},
                               withCalendar(dir.path()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json event = json::parse(run.out)["events"].at(0);
    EXPECT_EQ(event["title"], "Plan, review; C:\\x");
    EXPECT_EQ(event["description"], "Agenda:\n1. https://zoom.us/j/1, or phone");
    EXPECT_EQ(event["conferenceUrl"], "https://zoom.us/j/1");
    EXPECT_EQ(event["calendarName"], "Work, home");
    ASSERT_EQ(event["attendees"].size(), 1500u);
    for (int i : {0, 1, 749, 1499}) {
        const auto& attendee = event["attendees"][i];
        EXPECT_EQ(attendee.value("email", ""), "p" + std::to_string(i) + "@example.org") << i;
        EXPECT_EQ(attendee.value("name", ""), "Doe, P" + std::to_string(i)) << i;
    }
}

TEST(CalendarCommand, AFileNestedTooDeepIsSkippedAndTheOthersListed) {
    // 300,000 nested components in 6 MB: libical would free them one stack frame a level.
    test::TempDir dir;
    std::string nested = "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20260101T090000Z\r\nDURATION:PT30M\r\n";
    for (int i = 0; i < 300000; ++i) nested += "BEGIN:X-N\r\n";
    for (int i = 0; i < 300000; ++i) nested += "END:X-N\r\n";
    test::writeFile(dir / "invitation.ics", calendar("", nested + "END:VEVENT\r\n"));
    // Folded lines the parser does not read as a component's end, before the real ends.
    std::string folded = "BEGIN:VEVENT\r\nUID:b\r\nDTSTART:20260101T110000Z\r\n";
    for (int i = 0; i < 1000; ++i) folded += "BEGIN:X-N\r\n\r\n \n END:X-N\n";
    for (int i = 0; i < 1000; ++i) folded += "END:X-N\r\n";
    test::writeFile(dir / "folded.ics", calendar("", folded + "END:VEVENT\r\n"));
    test::writeFile(dir / "work.ics", calendar("",
                                               "BEGIN:VEVENT\r\nUID:sane\r\nDTSTART:20260101T100000Z\r\n"
                                               "DURATION:PT30M\r\nEND:VEVENT\r\n"));
    const auto run = runEngine({"calendar", "--from", "2026-01-01T00:00:00Z", "--to", "2026-01-02T00:00:00Z"},
                               withCalendar(dir.path()));
    EXPECT_EQ(run.signal, 0);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json result = json::parse(run.out);
    ASSERT_EQ(result["events"].size(), 1u) << result;
    EXPECT_EQ(result["events"][0]["icalUid"], "sane");
    EXPECT_EQ(result.value("truncated", false), true);
    EXPECT_NE(run.err.find("[WARN]"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Skipped calendar file invitation.ics"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Skipped calendar file folded.ics"), std::string::npos) << run.err;
}

TEST(CalendarCommand, ExclusionRulesAndDatesOfPeriodsApply) {
    // Every hour but the even ones, and an extra date given as a period.
    test::TempDir dir;
    test::writeFile(dir / "a.ics", calendar("",
                                            "BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20250301T000000Z\r\n"
                                            "RRULE:FREQ=HOURLY;COUNT=6\r\nEXRULE:FREQ=HOURLY;INTERVAL=2\r\n"
                                            "RDATE;VALUE=PERIOD:20250301T063000Z/PT1H\r\nEND:VEVENT\r\n"));
    const auto run = runEngine({"calendar", "--from", "2025-03-01T00:00:00Z", "--to", "2025-03-02T00:00:00Z"},
                               withCalendar(dir.path()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> starts;
    const json events = json::parse(run.out)["events"];
    for (const auto& event : events) starts.push_back(event["startsAt"]);
    EXPECT_EQ(starts, (std::vector<std::string>{"2025-03-01T01:00:00Z", "2025-03-01T03:00:00Z",
                                                "2025-03-01T05:00:00Z", "2025-03-01T06:30:00Z"}));
}

TEST(CalendarCommand, HostileFilesEndInTimeWithBoundedResults) {
    const std::string tick =
        "BEGIN:VEVENT\r\nDTSTART:20000101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=100000000\r\n"
        "END:VEVENT\r\n";
    std::string ticks;
    for (int i = 0; i < 300; ++i) ticks += tick;
    // A period of every second of a year, most of it before the start; and a year's days that never
    // match, walked from year 1 by a counted rule.
    std::string everySecond = "BEGIN:VEVENT\r\nUID:s\r\nDTSTART:20251231T235959Z\r\n";
    const auto numbers = [](int first, int last) {
        std::string list;
        for (int i = first; i <= last; ++i) list += (list.empty() ? "" : ",") + std::to_string(i);
        return list;
    };
    for (int i = 0; i < 400; ++i) {
        everySecond += "RRULE:FREQ=YEARLY;COUNT=5;BYMONTHDAY=" + numbers(1, 31) +
                       ";BYHOUR=" + numbers(0, 23) + ";BYMINUTE=" + numbers(0, 59) +
                       ";BYSECOND=" + numbers(0, 59) + "\r\n";
    }
    everySecond += "END:VEVENT\r\n";
    std::string list = "a";
    for (int i = 1; i < 500; ++i) list += ",a";
    std::string categories = "BEGIN:VEVENT\r\nUID:c\r\nDTSTART:20250301T090000Z\r\n";
    for (int i = 0; i < 2100; ++i) categories += "CATEGORIES:" + list + "\r\n";
    categories += "END:VEVENT\r\n";
    std::string lunarMonths;
    for (int i = 0; i < 300; ++i) {
        lunarMonths +=
            "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:00010101\r\nRRULE:RSCALE=CHINESE;FREQ=MONTHLY;COUNT=" +
            std::to_string(1000000 + i) + "\r\nEND:VEVENT\r\n";
    }
    // 576 hours of February, then the 24 of the range's day, on one line: an hourly event with all of them
    // excluded, and an event with the same hours at half past as extra dates.
    const auto hours = [](const std::string& minutes) {
        std::string values;
        for (int i = 0; i < 600; ++i) {
            char value[32];
            std::snprintf(value, sizeof value, "2025%02d%02dT%02d%s00Z", i < 576 ? 2 : 3,
                          i < 576 ? 5 + i / 24 : 1, i % 24, minutes.c_str());
            values += (i > 0 ? "," : "") + std::string(value);
        }
        return values;
    };
    std::vector<std::string> halfPast;
    for (int hour = 0; hour < 24; ++hour) {
        halfPast.push_back("2025-03-01T" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) +
                           ":30:00Z");
    }
    const std::string manyValues =
        "BEGIN:VEVENT\r\nUID:e\r\nDTSTART:20250205T000000Z\r\n"
        "RRULE:FREQ=HOURLY\r\nEXDATE:" +
        hours("00") +
        "\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:r\r\nDTSTART:20250101T000000Z\r\n"
        "RDATE:" +
        hours("30") + "\r\nEND:VEVENT\r\n";
    // A zone of 5,000 observances since the year 1, and an event in an invitation's zone whose extra dates
    // ask for each year from 2031 to 2482 in turn (libical expanded every change since 1601 again for
    // each).
    std::string crowded = "BEGIN:VTIMEZONE\r\nTZID:Crowded\r\n";
    for (int i = 0; i < 5000; ++i) {
        crowded +=
            "BEGIN:STANDARD\r\nDTSTART:00010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
            "RRULE:FREQ=YEARLY;BYMONTH=" +
            std::to_string(1 + i % 12) + ";BYMONTHDAY=" + std::to_string(1 + i % 28) + "\r\nEND:STANDARD\r\n";
    }
    crowded +=
        "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:k\r\nDTSTART;TZID=Crowded:20250301T090000\r\nEND:VEVENT\r\n";
    std::string everyYear;
    for (int year = 2031; year <= 2482; ++year)
        everyYear += (everyYear.empty() ? "" : ",") + std::to_string(year) + "0601T090000";
    const std::string invitationZone =
        "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\n"
        "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\nUID:r\r\nDTSTART;TZID=W. Europe Standard Time:20250301T120000\r\n"
        "RDATE;TZID=W. Europe Standard Time:" +
        everyYear + "\r\nEND:VEVENT\r\n";
    std::string noDay = "BEGIN:VEVENT\r\nUID:y\r\nDTSTART:00010101T000000Z\r\n";
    for (int i = 0; i < 1000; ++i)
        noDay += "RRULE:FREQ=YEARLY;COUNT=1;BYMONTH=2;BYMONTHDAY=30;BYWEEKNO=1,9,-1\r\n";
    noDay += "END:VEVENT\r\n";
    const struct {
        std::string what;
        std::string events;
        std::size_t most;                      // events listed at most
        bool cut;                              // whether the result says that a bound left occurrences out
        std::vector<std::string> starts = {};  // when given, the events' starts
    } cases[] = {
        // The first zone's changes, one a second, cost more steps than a rule may take, and the second's
        // start on a date: their events, which cannot be placed without them, are left out and said. A zone
        // of yearly rules since 1601 is placed.
        {"a time zone that changes every second",
         "BEGIN:VTIMEZONE\r\nTZID:Evil\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
         "RRULE:FREQ=SECONDLY\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
         "BEGIN:VTIMEZONE\r\nTZID:Western Europe\r\n"
         "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
         "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
         "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
         "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
         "BEGIN:VTIMEZONE\r\nTZID:Endless\r\nBEGIN:STANDARD\r\nDTSTART;VALUE=DATE:19700101\r\n"
         "RRULE:FREQ=SECONDLY;BYHOUR=18\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\n"
         "END:VTIMEZONE\r\n"
         "BEGIN:VEVENT\r\nUID:z\r\nDTSTART;TZID=Evil:20250301T090000\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:y\r\nDTSTART;TZID=Endless:20250301T100000\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:w\r\nDTSTART;TZID=Western Europe:20250301T120000\r\nEND:VEVENT\r\n",
         1,
         true,
         {"2025-03-01T11:00:00Z"}},
        // The crowded zone's changes cost more steps than a rule may take: its event is left out, and said.
        {"zones of thousands of observances, and changes asked for in every year",
         crowded + invitationZone,
         1,
         true,
         {"2025-03-01T11:00:00Z"}},
        // Counted rules cannot skip ahead to the range, so each walks from its start.
        {"many counted rules from decades ago", ticks, 0, false},
        {"every second of a year before the start", everySecond, 0, false},
        {"days of years that never match", noDay, 0, true},
        // libical's own string reader looks for a line's end from the start of every buffer it fills.
        {"one line of 24 MB",
         "BEGIN:VEVENT\r\nUID:l\r\nDTSTART:20250301T090000Z\r\nDESCRIPTION:" + std::string(24 << 20, 'x') +
             "\r\nEND:VEVENT\r\n",
         1,
         false,
         {"2025-03-01T09:00:00Z"}},
        // libical makes a property of each value of a list (500 of a line): 24 MB of them took 4 GB. The
        // file is skipped, and that is said.
        {"lists of a million values", categories, 0, true},
        // Every occurrence holds its own copy of the notes.
        {"long notes repeated every minute",
         "BEGIN:VEVENT\r\nUID:n\r\nDTSTART:20250301T000000Z\r\nRRULE:FREQ=MINUTELY\r\nDESCRIPTION:" +
             std::string(512 << 10, 'x') + "\r\nEND:VEVENT\r\n",
         200, true},
        // libical would search without end for a second of 18:00 on a date; and rules of another calendar
        // walked from the year 1, each period costing what the calendar's arithmetic does.
        {"rules a date cannot hold, and rules of other calendars walked for millennia",
         "BEGIN:VEVENT\r\nUID:d\r\nDTSTART;VALUE=DATE:20201012\r\n"
         "RRULE:RSCALE=GREGORIAN;FREQ=SECONDLY;BYHOUR=18\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:m\r\nDTSTART;VALUE=DATE:20201012\r\n"
         "RRULE:RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=13;BYMONTHDAY=30\r\nEND:VEVENT\r\n" +
             lunarMonths,
         0, true},
        {"exclusions and extra dates of 600 values a line", manyValues, 24, false, halfPast},
        // Values libical refuses or would narrow, a time of day on a date, a zone nobody knows: the rule or
        // the event is left out and that is said; the starts of the rest are listed.
        {"rules, values and zones that cannot be read",
         "BEGIN:VEVENT\r\nUID:c\r\nDTSTART:20250301T100000Z\r\n"
         "RRULE:FREQ=SECONDLY;COUNT=99999999999999999999\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:p\r\nDTSTART:20250301T110000Z\r\n"
         "RRULE:FREQ=YEARLY;BYMONTH=3;BYSETPOS=-1,1,100000,-100000\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:i\r\nDTSTART:20250228T120000Z\r\nRRULE:FREQ=HOURLY;INTERVAL=70000\r\n"
         "END:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:h\r\nDTSTART;VALUE=DATE:20250228\r\nRRULE:FREQ=DAILY;BYHOUR=9\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:z\r\nDTSTART;TZID=Not/AZone:20250301T120000\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20250228T130000Z\r\nRRULE:FREQ=HOURLY\r\nEXDATE:2025XX\r\n"
         "END:VEVENT\r\n"
         // libical would read these as the first Saturday and the first day of each month.
         "BEGIN:VEVENT\r\nUID:b\r\nDTSTART:20250201T120000Z\r\nRRULE:FREQ=MONTHLY;BYDAY=4097SA\r\n"
         "END:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:q\r\nDTSTART:20250201T130000Z\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=4294967297\r\n"
         "END:VEVENT\r\n",
         2,
         true,
         {"2025-03-01T10:00:00Z", "2025-03-01T11:00:00Z"}},
        // The first two events fill the result exactly; the third is left out, and that is said.
        {"more occurrences than a result holds",
         "BEGIN:VEVENT\r\nUID:t\r\nDTSTART:20250301T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=50000\r\nEND:"
         "VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:u\r\nDTSTART:20250301T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=50000\r\nEND:"
         "VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:v\r\nDTSTART:20250301T230000Z\r\nEND:VEVENT\r\n",
         100000, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::writeFile(dir / "a.ics", calendar("", c.events));
        test::EngineProcess engine(
            {"calendar", "--from", "2025-03-01T00:00:00Z", "--to", "2025-03-02T00:00:00Z"},
            withCalendar(dir.path()));
        const auto run = engine.wait(std::chrono::minutes(20), 30.0);  // bounded by processor time
        ASSERT_EQ(run.exitCode, 0) << c.what << ": " << run.err;
        const json events = json::parse(run.out)["events"];
        EXPECT_LE(events.size(), c.most) << c.what;
        EXPECT_EQ(json::parse(run.out).value("truncated", false), c.cut) << c.what;
        if (!c.starts.empty()) {
            std::vector<std::string> starts;
            for (const auto& event : events) starts.push_back(event["startsAt"]);
            EXPECT_EQ(starts, c.starts) << c.what;
        }
    }
}

// The reference for recurrences: every day from the event's start (a year either side when BYSETPOS
// chooses within periods) is tested against the rule's conditions one by one, with no expansion and no
// jump, and each wall-clock time is placed in time through the C library's zone data: the earliest
// instant that shows that time, or, for a time the change to summer time skips, the offset before the
// change.
class CalendarZone {
  public:
    explicit CalendarZone(const std::string& zone) : env_(std::in_place, "TZ", zone) { tzset(); }
    ~CalendarZone() {
        env_.reset();
        tzset();
    }

    static std::int64_t offset(std::int64_t utc) {
        const auto seconds = static_cast<std::time_t>(utc);
        std::tm local{};
        localtime_r(&seconds, &local);
        return local.tm_gmtoff;
    }

    static std::int64_t instant(std::int64_t wall) {
        // No change of the clocks within a day: the one instant.
        const std::int64_t before = offset(wall - 86400);
        if (before == offset(wall + 86400) && offset(wall - before) == before) return wall - before;
        std::optional<std::int64_t> earliest;
        for (std::int64_t offset = -15 * 3600; offset <= 15 * 3600; offset += 900) {
            if (CalendarZone::offset(wall - offset) == offset && (!earliest || wall - offset < *earliest)) {
                earliest = wall - offset;
            }
        }
        return earliest ? *earliest : wall - before;
    }

  private:
    std::optional<test::ScopedEnv> env_;
};

std::int64_t calendarWall(const icaltimetype& time) {
    std::tm fields{};
    fields.tm_year = time.year - 1900;
    fields.tm_mon = time.month - 1;
    fields.tm_mday = time.day;
    fields.tm_hour = time.hour;
    fields.tm_min = time.minute;
    fields.tm_sec = time.second;
    return static_cast<std::int64_t>(timegm(&fields));
}

// The rule's own occurrences on the wall clock from `start` up to `last`, in order: every day is tested
// against each part of the rule, and each time of the day against the time parts and the interval.
std::vector<std::int64_t> calendarRuleWalls(const icalrecurrencetype& rule, const icaltimetype& start,
                                            std::int64_t last) {
    const auto list = [](const short* parts, std::size_t size) {
        std::vector<int> values;
        for (std::size_t i = 0; i < size && parts[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
            values.push_back(parts[i]);
        return values;
    };
    const auto months = list(rule.by_month, ICAL_BY_MONTH_SIZE),
               monthDays = list(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE),
               yearDays = list(rule.by_year_day, ICAL_BY_YEARDAY_SIZE),
               weekNumbers = list(rule.by_week_no, ICAL_BY_WEEKNO_SIZE),
               hours = list(rule.by_hour, ICAL_BY_HOUR_SIZE),
               minutes = list(rule.by_minute, ICAL_BY_MINUTE_SIZE),
               seconds = list(rule.by_second, ICAL_BY_SECOND_SIZE),
               positions = list(rule.by_set_pos, ICAL_BY_SETPOS_SIZE),
               days = list(rule.by_day, ICAL_BY_DAY_SIZE);
    // Whether `value` is listed, a negative entry counting back from `count`; an empty list takes all.
    const auto listed = [](const std::vector<int>& values, int value, int count) {
        if (values.empty()) return true;
        for (const int entry : values) {
            if (entry == value || (entry < 0 && count + 1 + entry == value)) return true;
        }
        return false;
    };
    struct Fields {
        int year, month, day, weekday, yearDay, monthLength, yearLength;  // weekday 0 is Sunday
    };
    const auto fieldsOf = [](std::int64_t dayNumber) {
        const auto at = static_cast<std::time_t>(dayNumber * 86400);
        std::tm tm{};
        gmtime_r(&at, &tm);
        std::tm next = tm;
        next.tm_mday = 32;  // normalised into the next month: the month's length is 32 less its day
        const std::time_t nextAt = timegm(&next);
        gmtime_r(&nextAt, &next);
        const int year = tm.tm_year + 1900;
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return Fields{year,           tm.tm_mon + 1,     tm.tm_mday,      tm.tm_wday,
                      tm.tm_yday + 1, 32 - next.tm_mday, leap ? 366 : 365};
    };
    const int weekStart = rule.week_start == ICAL_NO_WEEKDAY ? 1 : static_cast<int>(rule.week_start) - 1;
    const auto weekOf = [&](std::int64_t dayNumber) {  // the first day of its week
        return dayNumber - (fieldsOf(dayNumber).weekday - weekStart + 7) % 7;
    };
    // Week one of a year is the first week with four of its days in the year.
    const auto firstWeek = [&](int year) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mday = 4;
        return weekOf(static_cast<std::int64_t>(timegm(&tm)) / 86400);
    };
    struct Week {
        int year, number, count;
    };
    const auto weekNumberOf = [&](std::int64_t dayNumber) {
        int year = fieldsOf(dayNumber).year + 1;
        while (firstWeek(year) > dayNumber) --year;
        return Week{year, static_cast<int>((dayNumber - firstWeek(year)) / 7) + 1,
                    static_cast<int>((firstWeek(year + 1) - firstWeek(year)) / 7)};
    };

    const std::int64_t first = calendarWall(start), firstDay = first / 86400;
    const Fields origin = fieldsOf(firstDay);
    const bool dated = start.is_date != 0;
    const std::int64_t interval = std::max<short>(rule.interval, 1);
    const int unit = rule.freq == ICAL_SECONDLY_RECURRENCE   ? 1
                     : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60
                     : rule.freq == ICAL_HOURLY_RECURRENCE   ? 3600
                                                             : 86400;
    // The times of a day the time parts allow; those finer than the frequency are the start's unless named.
    std::vector<int> clock;
    for (int h = 0; h < 24; ++h) {
        for (int m = 0; m < 60; ++m) {
            for (int s = 0; s < 60; ++s) {
                const bool own = dated ? h == 0 && m == 0 && s == 0
                                       : (unit <= 3600 || !hours.empty() || h == start.hour) &&
                                             (unit <= 60 || !minutes.empty() || m == start.minute) &&
                                             (unit <= 1 || !seconds.empty() || s == start.second);
                if (own &&
                    (dated || (listed(hours, h, 0) && listed(minutes, m, 0) && listed(seconds, s, 0)))) {
                    clock.push_back(h * 3600 + m * 60 + s);
                }
            }
        }
    }
    const bool inMonth = rule.freq == ICAL_MONTHLY_RECURRENCE || !months.empty();
    const auto dayAllowed = [&](std::int64_t dayNumber) {
        const Fields f = fieldsOf(dayNumber);
        if (!listed(months, f.month, 12) || !listed(monthDays, f.day, f.monthLength) ||
            !listed(yearDays, f.yearDay, f.yearLength)) {
            return false;
        }
        if (!weekNumbers.empty()) {
            const Week week = weekNumberOf(dayNumber);
            if (!listed(weekNumbers, week.number, week.count)) return false;
        }
        if (!days.empty()) {
            bool any = false;
            for (const int entry : days) {
                const int weekday =
                    static_cast<int>(icalrecurrencetype_day_day_of_week(static_cast<short>(entry))) - 1;
                const int position = icalrecurrencetype_day_position(static_cast<short>(entry));
                const bool ordered =
                    rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE;
                const int day = inMonth ? f.day : f.yearDay, length = inMonth ? f.monthLength : f.yearLength;
                any = any ||
                      (weekday == f.weekday && (position == 0 || !ordered || position == (day - 1) / 7 + 1 ||
                                                position == -((length - day) / 7 + 1)));
            }
            if (!any) return false;
        }
        // What the rule does not say is taken from its start.
        switch (rule.freq) {
            case ICAL_WEEKLY_RECURRENCE:
                return !days.empty() || f.weekday == origin.weekday;
            case ICAL_MONTHLY_RECURRENCE:
                return !days.empty() || !monthDays.empty() || f.day == origin.day;
            case ICAL_YEARLY_RECURRENCE:
                if (!weekNumbers.empty() && days.empty() && monthDays.empty() && yearDays.empty()) {
                    return f.weekday == origin.weekday;
                }
                if (!days.empty() || !monthDays.empty() || !yearDays.empty() || !weekNumbers.empty())
                    return true;
                return f.day == origin.day && (!months.empty() || f.month == origin.month);
            default:
                return true;
        }
    };
    // The period of a time, counted from the start's; a time is the rule's when it is a whole number of
    // intervals on.
    const auto periodOf = [&](std::int64_t wall) -> std::int64_t {
        if (unit < 86400) return wall / unit - first / unit;
        const std::int64_t day = wall / 86400;
        const Fields f = fieldsOf(day);
        switch (rule.freq) {
            case ICAL_YEARLY_RECURRENCE:
                return weekNumbers.empty() ? f.year - origin.year
                                           : weekNumberOf(day).year - weekNumberOf(firstDay).year;
            case ICAL_MONTHLY_RECURRENCE:
                return (f.year - origin.year) * 12 + f.month - origin.month;
            case ICAL_WEEKLY_RECURRENCE:
                return (weekOf(day) - weekOf(firstDay)) / 7;
            default:
                return day - firstDay;
        }
    };

    // Each period's times, whole, then chosen by BYSETPOS.
    std::vector<std::int64_t> walls, period;
    std::int64_t current = INT64_MIN;
    const auto close = [&] {
        for (std::size_t i = 0; i < period.size(); ++i) {
            if (listed(positions, static_cast<int>(i) + 1, static_cast<int>(period.size())))
                walls.push_back(period[i]);
        }
        period.clear();
    };
    const std::int64_t margin = positions.empty() ? 0 : 400;
    for (std::int64_t day = firstDay - margin; day * 86400 <= last + margin * 86400; ++day) {
        if (positions.empty() && rule.count > 0 && walls.size() > rule.count + clock.size()) break;
        if (!dayAllowed(day)) continue;
        for (const int time : clock) {
            const std::int64_t wall = day * 86400 + time;
            const std::int64_t index = periodOf(wall);
            if (index < 0 || index % interval != 0) continue;
            if (index != current) close();
            current = index;
            period.push_back(wall);
        }
    }
    close();
    std::vector<std::int64_t> kept;
    for (const std::int64_t wall : walls) {
        if (wall < first) continue;
        if (rule.count > 0 && kept.size() == static_cast<std::size_t>(rule.count)) break;
        if (!icaltime_is_null_time(rule.until) && wall > calendarWall(rule.until)) break;
        kept.push_back(wall);
    }
    return kept;
}

// Rules that name a calendar scale (RSCALE), stepped from their start by libical's own iterator, which
// reads them through ICU: another implementation of the same standard.
std::vector<std::int64_t> scaleRuleWalls(const icalrecurrencetype& rule, const icaltimetype& start,
                                         std::int64_t last) {
    std::vector<std::int64_t> walls;
    icalrecur_iterator* iterator = icalrecur_iterator_new(rule, start);
    for (icaltimetype next = icalrecur_iterator_next(iterator); !icaltime_is_null_time(next);
         next = icalrecur_iterator_next(iterator)) {
        if (calendarWall(next) > last) break;
        walls.push_back(calendarWall(next));
    }
    icalrecur_iterator_free(iterator);
    return walls;
}

struct CalendarRule {
    std::string uid;
    std::string zone;  // "UTC", a zone name, or empty for floating (the process's zone)
    std::string start;
    std::string rule;
};

struct CalendarWindow {
    std::string from, to;
    std::string zone;   // the process's own zone besides UTC
    bool days = false;  // months long, over the rules of days and longer that are sparse there
};

// Occurrence starts of `c` (its own start first) that lie near a window, placed on `processZone` when
// floating. The wall-clock times of each rule are kept in `walls`: they do not depend on the zone.
std::vector<std::int64_t> referenceStarts(const CalendarRule& c, const std::string& processZone,
                                          const std::vector<std::pair<std::int64_t, std::int64_t>>& windows,
                                          std::map<std::string, std::vector<std::int64_t>>& walls) {
    const CalendarZone zone(c.zone.empty() ? processZone : c.zone);
    icalrecurrencetype rule = icalrecurrencetype_from_string(c.rule.c_str());
    const std::unique_ptr<char, void (*)(void*)> scale(rule.rscale, &icalmemory_free_buffer);  // the caller's
    std::string key = c.rule + " " + c.start;
    if (!icaltime_is_null_time(rule.until) && icaltime_is_utc(rule.until)) {
        // The end as a time on the same wall clock, so that libical compares like with like.
        const auto until = static_cast<std::time_t>(calendarWall(rule.until));
        std::tm local{};
        localtime_r(&until, &local);
        rule.until = icaltime_null_time();
        rule.until.year = local.tm_year + 1900;
        rule.until.month = local.tm_mon + 1;
        rule.until.day = local.tm_mday;
        rule.until.hour = local.tm_hour;
        rule.until.minute = local.tm_min;
        rule.until.second = local.tm_sec;
        key += std::string(" ") + icaltime_as_ical_string(rule.until);
    }
    const icaltimetype start = icaltime_from_string(c.start.c_str());
    auto found = walls.find(key);
    if (found == walls.end()) {
        std::int64_t last = 0;
        for (const auto& window : windows) last = std::max(last, window.second);
        std::vector<std::int64_t> times;
        const auto all = rule.rscale != nullptr ? scaleRuleWalls(rule, start, last + 86400)
                                                : calendarRuleWalls(rule, start, last + 86400);
        for (const std::int64_t wall : all) {
            for (const auto& [from, to] : windows) {
                if (wall > from - 86400 && wall < to + 86400) {
                    times.push_back(wall);
                    break;
                }
            }
        }
        found = walls.emplace(key, std::move(times)).first;
    }
    std::vector<std::int64_t> starts = {CalendarZone::instant(calendarWall(start))};
    for (const std::int64_t wall : found->second) starts.push_back(CalendarZone::instant(wall));
    return starts;
}

std::vector<CalendarRule> recurrenceTable() {
    // Every rule from a Monday 09:00 on each clock: both sides of UTC, both hemispheres, half-hour offsets,
    // zones with and without summer time, and floating times.
    const std::vector<std::string> zones = {"UTC",
                                            "",
                                            "Europe/Berlin",
                                            "America/New_York",
                                            "Asia/Tokyo",
                                            "Asia/Kolkata",
                                            "Australia/Adelaide",
                                            "America/Santiago"};
    const std::vector<std::string> rules = {
        "FREQ=DAILY",
        "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR",
        "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH",
        "FREQ=MONTHLY;BYDAY=2TU",
        "FREQ=MONTHLY;INTERVAL=3",
        "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
        "FREQ=YEARLY;BYMONTH=3,9;BYDAY=-1SU",
        "FREQ=YEARLY;BYWEEKNO=20",
        "FREQ=DAILY;BYHOUR=9,17;BYMINUTE=0,30",
        "FREQ=HOURLY;INTERVAL=2",
        "FREQ=HOURLY;INTERVAL=5",
        "FREQ=HOURLY;INTERVAL=5;BYMINUTE=0,30",
        "FREQ=MINUTELY;INTERVAL=45",
        "FREQ=MINUTELY;INTERVAL=100",
        "FREQ=MINUTELY;INTERVAL=13;BYHOUR=9,10",
        "FREQ=SECONDLY;INTERVAL=7777",
        "FREQ=SECONDLY;INTERVAL=1800",
        "FREQ=DAILY;COUNT=400",
        "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=150",
        "FREQ=MINUTELY;INTERVAL=100;COUNT=50",
        "FREQ=HOURLY;INTERVAL=7;COUNT=3000",
        "FREQ=DAILY;INTERVAL=3;UNTIL=20251215T000000Z",
        "FREQ=DAILY;INTERVAL=2;BYDAY=MO,WE,FR",
        "FREQ=WEEKLY;INTERVAL=3;WKST=SU;BYDAY=SU,MO,SA",
        "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=10,31,-1",
        "FREQ=MONTHLY;BYDAY=MO;BYHOUR=9,16;BYSETPOS=1,-1",
        "FREQ=YEARLY;INTERVAL=2;BYYEARDAY=69,-1",
        "FREQ=HOURLY;INTERVAL=3;BYDAY=MO,TU;BYMINUTE=0,10",
        "FREQ=MINUTELY;INTERVAL=7;BYMONTHDAY=10,11,17;BYHOUR=9",
        "FREQ=SECONDLY;INTERVAL=11;BYMINUTE=0,1;BYHOUR=9,10,11;UNTIL=20250312T000000Z",
        // BYSETPOS over the times of each day, week, month or year.
        "FREQ=DAILY;BYHOUR=9,17;BYMINUTE=0,30;BYSETPOS=2,-1",
        "FREQ=WEEKLY;BYDAY=MO,TH;BYHOUR=8,12;BYSETPOS=-2",
        "FREQ=MONTHLY;BYMONTHDAY=1,15;BYHOUR=10,14;BYSETPOS=-3",
        "FREQ=YEARLY;BYMONTH=3,10;BYDAY=1MO,-1FR;BYHOUR=7,18;BYMINUTE=15;BYSETPOS=1,3,-1",
        "FREQ=YEARLY;BYMONTH=3,9;BYDAY=TU;BYSETPOS=-1,2;COUNT=7",
        "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2,3",
        // Days of the month counted from its end, with weekdays, and every month of a year.
        "FREQ=DAILY;BYMONTHDAY=-1,-3",
        "FREQ=DAILY;INTERVAL=3;BYMONTHDAY=1,-1;BYDAY=MO,TU,WE,TH,FR",
        "FREQ=YEARLY;BYMONTHDAY=13;BYDAY=FR",
        "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29,-1;BYDAY=SU,MO,SA",
        "FREQ=YEARLY;BYMONTHDAY=10,-1",
        "FREQ=YEARLY;INTERVAL=2;BYMONTHDAY=31;COUNT=9",
        "FREQ=MONTHLY;BYMONTHDAY=31;COUNT=10",
        "FREQ=MONTHLY;BYMONTH=2,3;BYMONTHDAY=30",
        // Weekdays by their place in the month or year, days and weeks of the year.
        "FREQ=MONTHLY;BYDAY=+2MO,-1FR",
        "FREQ=MONTHLY;INTERVAL=2;BYDAY=-1FR;COUNT=7",
        "FREQ=YEARLY;BYDAY=20MO,-3TH",
        "FREQ=YEARLY;BYMONTH=1,6,12;BYDAY=-2WE",
        "FREQ=MONTHLY;BYMONTH=1,3,5,7,12;BYDAY=TU,FR",
        "FREQ=YEARLY;BYYEARDAY=1,100,-1,-100",
        "FREQ=YEARLY;BYYEARDAY=-1,70;COUNT=5",
        "FREQ=YEARLY;BYWEEKNO=10,-2;WKST=SU;BYDAY=TU,SA",
        "FREQ=YEARLY;INTERVAL=2;BYWEEKNO=12,50;WKST=SU",
        "FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=SU,SA;COUNT=20",
        "FREQ=DAILY;INTERVAL=3;BYDAY=MO;BYMONTH=4,11",
        "FREQ=YEARLY;INTERVAL=3;BYMONTH=2;BYDAY=-1MO;BYHOUR=9,15",
    };
    std::vector<CalendarRule> table;
    for (std::size_t r = 0; r < rules.size(); ++r) {
        for (std::size_t z = 0; z < zones.size(); ++z) {
            table.push_back(
                {"r" + std::to_string(r) + "z" + std::to_string(z), zones[z], "20250310T090000", rules[r]});
        }
    }
    // Times that a change of the clocks skips or repeats, north and south.
    table.push_back({"gap-berlin", "Europe/Berlin", "20250325T023000", "FREQ=DAILY"});
    table.push_back({"twice-new-york", "America/New_York", "20251028T013000", "FREQ=DAILY"});
    table.push_back({"gap-adelaide", "Australia/Adelaide", "20251001T023000", "FREQ=DAILY"});
    table.push_back({"twice-adelaide", "Australia/Adelaide", "20250401T023000", "FREQ=DAILY"});
    table.push_back({"gap-santiago", "America/Santiago", "20250901T003000", "FREQ=DAILY"});
    table.push_back({"hours-berlin", "Europe/Berlin", "20250329T003000", "FREQ=HOURLY;INTERVAL=3"});
    table.push_back({"days-floating", "", "20250310", "FREQ=WEEKLY;BYDAY=MO,FR"});
    table.push_back({"days-counted", "", "20250310", "FREQ=DAILY;INTERVAL=5;COUNT=90"});
    table.push_back({"days-yearly", "", "20250310", "FREQ=YEARLY;BYMONTH=2,3;BYMONTHDAY=-1,29"});
    table.push_back(
        {"seconds-berlin", "Europe/Berlin", "20250419T090000", "FREQ=SECONDLY;INTERVAL=7;COUNT=100000"});
    // Zones whose listed changes end in 2037 and whose own rule goes on: west and east of UTC, north and
    // south, a half-hour offset; at times their changes skip or repeat.
    table.push_back({"stjohns-yearly", "America/St_Johns", "20241101T234500",
                     "FREQ=YEARLY;INTERVAL=2;BYMONTH=11;BYMONTHDAY=1"});
    table.push_back({"stjohns-gap", "America/St_Johns", "20250302T023000", "FREQ=WEEKLY;BYDAY=SU"});
    table.push_back({"auckland-twice", "Pacific/Auckland", "20250406T023000", "FREQ=MONTHLY;BYDAY=1SU"});
    table.push_back({"auckland-gap", "Pacific/Auckland", "20250928T023000", "FREQ=DAILY;INTERVAL=7"});
    // Other calendar scales, and the Gregorian one with dates it lacks moved.
    table.push_back({"hebrew-new-year", "", "20250923", "RSCALE=HEBREW;FREQ=YEARLY"});
    table.push_back(
        {"hebrew-30th", "Europe/Berlin", "20241101T200000", "RSCALE=HEBREW;FREQ=MONTHLY;SKIP=BACKWARD"});
    table.push_back({"hebrew-adar-i", "", "20240210T180000", "RSCALE=HEBREW;FREQ=YEARLY;SKIP=FORWARD"});
    table.push_back({"chinese-new-year", "", "20250129", "RSCALE=CHINESE;FREQ=YEARLY"});
    table.push_back(
        {"islamic-months", "Asia/Kolkata", "20250301T120000", "RSCALE=ISLAMIC-CIVIL;FREQ=MONTHLY;COUNT=40"});
    table.push_back(
        {"month-ends", "America/New_York", "20250131T090000", "RSCALE=GREGORIAN;FREQ=MONTHLY;SKIP=FORWARD"});
    table.push_back(
        {"leap-days", "Australia/Adelaide", "20240229T083000", "RSCALE=GREGORIAN;FREQ=YEARLY;SKIP=BACKWARD"});
    return table;
}

TEST(CalendarCommand, RecurrencesAgreeWithAFullExpansionInEveryWindow) {
    const auto table = recurrenceTable();
    const std::vector<CalendarWindow> windows = {
        // Opening less than the zone's offset before a 09:00 meeting east of UTC.
        {"2025-12-10T07:45:00Z", "2025-12-10T12:00:00Z", "Europe/Berlin"},
        {"2025-12-10T07:01:00Z", "2025-12-10T12:00:00Z", "Europe/Berlin"},
        {"2025-12-09T16:00:00Z", "2025-12-10T01:00:00Z", "Asia/Tokyo"},
        {"2025-12-10T03:15:00Z", "2025-12-10T05:00:00Z", "Asia/Kolkata"},
        {"2025-12-09T22:00:00Z", "2025-12-10T00:00:00Z", "Australia/Adelaide"},
        // Just after an occurrence, west of UTC.
        {"2025-12-10T14:01:00Z", "2025-12-10T18:00:00Z", "America/New_York"},
        // Steps that do not divide a day, a day after their start.
        {"2025-03-11T08:00:00Z", "2025-03-11T12:00:00Z", "UTC"},
        {"2025-04-20T07:59:00Z", "2025-04-20T08:05:00Z", "Europe/Berlin"},
        // Changes of the clocks.
        {"2025-03-29T00:00:00Z", "2025-04-01T00:00:00Z", "Europe/Berlin"},
        {"2025-11-01T00:00:00Z", "2025-11-04T00:00:00Z", "America/New_York"},
        {"2025-10-04T12:00:00Z", "2025-10-05T12:00:00Z", "Australia/Adelaide"},
        {"2025-04-05T12:00:00Z", "2025-04-06T12:00:00Z", "Australia/Adelaide"},
        {"2025-09-06T00:00:00Z", "2025-09-08T00:00:00Z", "America/Santiago"},
        // Long after the start.
        {"2026-02-27T20:00:00Z", "2026-03-02T04:00:00Z", "Asia/Kolkata"},
        {"2026-06-17T06:00:00Z", "2026-06-17T12:00:00Z", "Europe/Berlin"},
        // Every occurrence of rules of days, weeks, months and years: the first year, and years later.
        {"2025-03-01T00:00:00Z", "2026-03-01T00:00:00Z", "Asia/Tokyo", true},
        {"2031-11-01T00:00:00Z", "2032-04-01T00:00:00Z", "America/Santiago", true},
        // Past the zones' listed changes, where their own rules place the times.
        {"2038-01-01T00:00:00Z", "2038-12-31T00:00:00Z", "America/St_Johns", true},
        {"2067-06-01T00:00:00Z", "2068-05-01T00:00:00Z", "Pacific/Auckland", true},
    };
    const auto ofDays = [](const CalendarRule& c) {
        return c.rule.find("FREQ=HOURLY") == std::string::npos &&
               c.rule.find("FREQ=MINUTELY") == std::string::npos &&
               c.rule.find("FREQ=SECONDLY") == std::string::npos;
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges, shortRanges, longRanges;
    for (const auto& window : windows) {
        ranges.emplace_back(*ISO8601DateFormatter::date(window.from), *ISO8601DateFormatter::date(window.to));
        (window.days ? longRanges : shortRanges).push_back(ranges.back());
    }
    std::map<std::string, std::vector<std::int64_t>> references, walls;  // by uid and process zone; by rule
    const auto reference = [&](const CalendarRule& c, const std::string& processZone) -> const auto& {
        const std::string key = c.uid + (c.zone.empty() ? " " + processZone : "");
        auto found = references.find(key);
        if (found == references.end()) {
            found =
                references
                    .emplace(key, referenceStarts(c, processZone, ofDays(c) ? ranges : shortRanges, walls))
                    .first;
        }
        return found->second;
    };
    // The long windows take the rules that are sparse there, so that their results stay small: the dense
    // ones are seen whole in the short windows.
    std::set<std::string> sparse;
    std::string events, sparseEvents;
    for (const auto& c : table) {
        const std::string start = c.zone == "UTC"       ? ":" + c.start + "Z"
                                  : c.start.size() == 8 ? ";VALUE=DATE:" + c.start
                                  : c.zone.empty()      ? ":" + c.start
                                                        : ";TZID=" + c.zone + ":" + c.start;
        const std::string event = "BEGIN:VEVENT\r\nUID:" + c.uid + "\r\nDTSTART" + start +
                                  "\r\nDURATION:PT15M\r\nRRULE:" + c.rule + "\r\nEND:VEVENT\r\n";
        events += event;
        if (!ofDays(c)) continue;
        const auto& starts = reference(c, "UTC");
        const bool few = std::all_of(longRanges.begin(), longRanges.end(), [&](const auto& range) {
            return std::count_if(starts.begin(), starts.end(), [&](std::int64_t at) {
                       return at >= range.first && at < range.second;
                   }) <= 60;
        });
        if (few) {
            sparse.insert(c.uid);
            sparseEvents += event;
        }
    }
    test::TempDir dir, sparseDir;
    test::writeFile(dir / "a.ics", calendar("", events));
    test::writeFile(sparseDir / "a.ics", calendar("", sparseEvents));

    for (std::size_t w = 0; w < windows.size(); ++w) {
        for (const std::string& processZone : {std::string("UTC"), windows[w].zone}) {
            SCOPED_TRACE(windows[w].from + " to " + windows[w].to + " with TZ=" + processZone);
            auto options = withCalendar(windows[w].days ? sparseDir.path() : dir.path());
            options.env["TZ"] = processZone;
            options.processorSecondsLimit = 20 * kCalendarSlowdown;
            const auto run =
                runEngine({"calendar", "--from", windows[w].from, "--to", windows[w].to}, options);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const json result = json::parse(run.out);
            EXPECT_FALSE(result.contains("truncated"));
            std::multiset<std::string> listed, expected;
            for (const auto& event : result["events"]) {
                listed.insert(event["icalUid"].get<std::string>() + " " +
                              event["startsAt"].get<std::string>());
            }
            const auto [from, to] = ranges[w];
            for (const auto& c : table) {
                if (windows[w].days && !sparse.contains(c.uid)) continue;
                std::set<std::int64_t> starts;
                for (const std::int64_t start : reference(c, processZone)) {
                    if (start < to && start + 900 > from) starts.insert(start);
                }
                for (const std::int64_t start : starts)
                    expected.insert(c.uid + " " + ISO8601DateFormatter::string(start));
            }
            std::vector<std::string> missing, extra;
            std::set_difference(expected.begin(), expected.end(), listed.begin(), listed.end(),
                                std::back_inserter(missing));
            std::set_difference(listed.begin(), listed.end(), expected.begin(), expected.end(),
                                std::back_inserter(extra));
            const auto few = [](const std::vector<std::string>& lines) {
                std::string text;
                for (std::size_t i = 0; i < lines.size() && i < 12; ++i) text += "\n  " + lines[i];
                return text;
            };
            EXPECT_TRUE(missing.empty() && extra.empty())
                << expected.size() << " expected, " << listed.size() << " listed; missing:" << few(missing)
                << "\nextra:" << few(extra);
        }
    }
}

TEST(CalendarCommand, FarAndEarlyTimesArePlacedOrSaid) {
    // Past libical's last year (2582) and before 1970, every start is placed at its own time; one that
    // cannot be placed is left out, and the result says so.
    test::TempDir dir;
    test::writeFile(dir / "a.ics",
                    calendar("",
                             "BEGIN:VEVENT\r\nUID:far\r\nDTSTART:35000101T090000Z\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:daily\r\nDTSTART;TZID=Europe/Berlin:20200101T090000\r\n"
                             "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:counted\r\nDTSTART;TZID=Europe/Berlin:20200101T090000\r\n"
                             "RRULE:FREQ=DAILY;COUNT=3000000\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTART;TZID=Asia/Tokyo:20250310T090000\r\n"
                             "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:fridays\r\nDTSTART:20250101T090000Z\r\n"
                             "RRULE:FREQ=MONTHLY;BYDAY=-1FR\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:birthday\r\nDTSTART;VALUE=DATE:19500515\r\n"
                             "RRULE:FREQ=YEARLY\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:old\r\nDTSTART:19500515T120000Z\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:last\r\nDTSTART;VALUE=DATE:99991231\r\nEND:VEVENT\r\n"));
    const auto listed = [&](const std::string& from, const std::string& to, const test::TempDir& folder) {
        const auto run = runEngine({"calendar", "--from", from, "--to", to}, withCalendar(folder.path()));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const json result = json::parse(run.out);
        std::vector<std::string> events;
        for (const auto& event : result["events"]) {
            events.push_back(event.value("icalUid", "") + " " + event["startsAt"].get<std::string>());
        }
        std::sort(events.begin(), events.end());
        if (result.value("truncated", false)) events.push_back("truncated");
        return events;
    };
    using Lines = std::vector<std::string>;
    EXPECT_EQ(
        listed("2600-06-01T00:00:00Z", "2600-06-03T00:00:00Z", dir),
        (Lines{"counted 2600-06-01T07:00:00Z", "counted 2600-06-02T07:00:00Z", "daily 2600-06-01T07:00:00Z",
               "daily 2600-06-02T07:00:00Z", "weekly 2600-06-02T00:00:00Z"}));
    EXPECT_EQ(
        listed("2825-03-10T00:00:00Z", "2825-03-12T12:00:00Z", dir),
        (Lines{"counted 2825-03-10T08:00:00Z", "counted 2825-03-11T08:00:00Z", "counted 2825-03-12T08:00:00Z",
               "daily 2825-03-10T08:00:00Z", "daily 2825-03-11T08:00:00Z", "daily 2825-03-12T08:00:00Z",
               "weekly 2825-03-10T00:00:00Z", "weekly 2825-03-12T00:00:00Z"}));
    EXPECT_EQ(listed("3500-01-01T00:00:00Z", "3500-01-01T12:00:00Z", dir),
              (Lines{"counted 3500-01-01T08:00:00Z", "daily 3500-01-01T08:00:00Z", "far 3500-01-01T09:00:00Z",
                     "weekly 3500-01-01T00:00:00Z"}));
    EXPECT_EQ(listed("9999-12-31T00:00:00Z", "9999-12-31T23:59:59Z", dir),
              (Lines{"counted 9999-12-31T08:00:00Z", "daily 9999-12-31T08:00:00Z",
                     "fridays 9999-12-31T09:00:00Z", "last 9999-12-31T00:00:00Z"}));
    // The last day's end is the last instant the engine writes and reads back, not a year 10000.
    const auto lastDay =
        runEngine({"calendar", "--from", "9999-12-31T12:00:00Z", "--to", "9999-12-31T23:59:59Z"},
                  withCalendar(dir.path()));
    ASSERT_EQ(lastDay.exitCode, 0) << lastDay.err;
    const json lastEvents = json::parse(lastDay.out)["events"];
    ASSERT_FALSE(lastEvents.empty());
    for (const auto& event : lastEvents) {
        if (event["icalUid"] == "last") {
            EXPECT_EQ(event["endsAt"], "9999-12-31T23:59:59Z");
        }
        EXPECT_TRUE(ISO8601DateFormatter::date(event["endsAt"].get<std::string>())) << event;
    }
    EXPECT_EQ(listed("1950-05-15T00:00:00Z", "1950-05-16T00:00:00Z", dir),
              (Lines{"birthday 1950-05-15T00:00:00Z", "old 1950-05-15T12:00:00Z"}));
    EXPECT_EQ(listed("2026-05-15T00:00:00Z", "2026-05-16T00:00:00Z", dir),
              (Lines{"birthday 2026-05-15T00:00:00Z", "counted 2026-05-15T07:00:00Z",
                     "daily 2026-05-15T07:00:00Z"}));

    // Never at the present time: the far event is not in a range around it, and a start that cannot be
    // placed leaves its event out with the result saying so.
    const std::string now = ISO8601DateFormatter::string(std::time(nullptr));
    const std::string later = ISO8601DateFormatter::string(std::time(nullptr) + 3600);
    for (const auto& line : listed(now, later, dir)) EXPECT_FALSE(line.starts_with("far")) << line;
    test::TempDir broken;
    test::writeFile(broken / "a.ics",
                    calendar("",
                             "BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20250230T090000Z\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:y\r\nDTSTART:soon\r\nEND:VEVENT\r\n"));
    EXPECT_EQ(listed(now, later, broken), Lines{"truncated"});
    EXPECT_EQ(listed("2025-02-01T00:00:00Z", "2025-04-01T00:00:00Z", broken), Lines{"truncated"});
    // An end that cannot be placed does not make a rule endless.
    test::writeFile(broken / "a.ics",
                    calendar("",
                             "BEGIN:VEVENT\r\nUID:z\r\nDTSTART:20250101T090000Z\r\n"
                             "RRULE:FREQ=DAILY;UNTIL=20250230T000000Z\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:w\r\nDTSTART;TZID=Asia/Tokyo:20250101T090000\r\n"
                             "RRULE:FREQ=WEEKLY;BYDAY=MO;UNTIL=00000101T000000Z\r\nEND:VEVENT\r\n"));
    EXPECT_EQ(listed("2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", broken), Lines{"truncated"});
    // A start in Tokyo on the first morning of the year 1 lies in the year 0 of UTC, which nothing writes.
    test::writeFile(broken / "a.ics",
                    calendar("",
                             "BEGIN:VEVENT\r\nUID:t\r\nDTSTART;TZID=Asia/Tokyo:00010101T050000\r\n"
                             "DURATION:PT6H\r\nEND:VEVENT\r\n"));
    EXPECT_EQ(listed("0001-01-01T00:00:00Z", "0001-01-02T00:00:00Z", broken), Lines{"truncated"});
}

TEST(CalendarJoinLink, LinkFieldThenLocationThenNotes) {
    const auto link = [](std::optional<std::string> url, std::optional<std::string> location,
                         std::optional<std::string> notes) {
        return AppleCalendar::joinLink(url, location, notes);
    };
    EXPECT_EQ(link("HTTP://intranet/x", std::nullopt, "https://zoom.us/j/1"), "HTTP://intranet/x");
    EXPECT_EQ(link("ftp://zoom.us/j/1", std::nullopt, "https://zoom.us/j/2"), "https://zoom.us/j/2");
    EXPECT_EQ(link(std::nullopt, "https://teams.live.com/meet/9", "https://zoom.us/j/1"),
              "https://teams.live.com/meet/9");
    EXPECT_EQ(link(std::nullopt, "Join: https://US02WEB.Zoom.US/j/5?pwd=a.", std::nullopt),
              "https://US02WEB.Zoom.US/j/5?pwd=a");
    EXPECT_EQ(link(std::nullopt, "meet.google.com/abc-defg-hij", std::nullopt),
              "http://meet.google.com/abc-defg-hij");
    EXPECT_EQ(link(std::nullopt, "mail ann@zoom.us or https://evilzoom.us/j/1 or https://zoom.us.evil.com/",
                   std::nullopt),
              std::nullopt);
    EXPECT_EQ(link(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
}

TEST(CalendarInstants, ReadAndWrittenInTheInternetForm) {
    EXPECT_EQ(ISO8601DateFormatter::date("2025-03-04T09:30:00Z"), 1741080600);
    EXPECT_EQ(ISO8601DateFormatter::date("2025-03-04T10:30:00+01:00"), 1741080600);
    EXPECT_EQ(ISO8601DateFormatter::date("1969-12-31T23:59:59Z"), -1);
    for (const char* bad : {"2025-03-04", "2025-03-04T09:30Z", "2025-03-04T09:30:00", "2025-03-04T24:00:00Z",
                            "2025-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2025-03-04T09:30:00.000Z",
                            "2025-03-04 09:30:00Z", "+2025-03-04T09:30:00Z", "2025-03-04T09:30:00+0100"}) {
        EXPECT_EQ(ISO8601DateFormatter::date(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(ISO8601DateFormatter::string(1741080600), "2025-03-04T09:30:00Z");
    EXPECT_EQ(ISO8601DateFormatter::string(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(ISO8601DateFormatter::date("2024-02-29T00:00:00Z"), 1709164800);
}

}  // namespace
}  // namespace quillet
