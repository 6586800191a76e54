// The calendar command over iCalendar files: the range and its usage errors, the access states, and the
// events with recurrences expanded, attendees and join links.
#include <gtest/gtest.h>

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
    test::writeFile(dir / "home.ics",
                    calendar("",
                             "BEGIN:VEVENT\r\nDTSTART:20250303T090000Z\r\nDTEND:20250303T100000Z\r\n"
                             "LOCATION:Room 2 / https://teams.microsoft.com/l/meetup-join/abc\r\n"
                             "DESCRIPTION:see https://zoom.us/j/1\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20250320\r\nSUMMARY:Holiday\r\n"
                             "DESCRIPTION:" + notes + "\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:same-start\r\nDTSTART:20250303T090000Z\r\n"
                             "LOCATION:notzoom.us/j/2 or https://x.meet.jit.si/room\r\nEND:VEVENT\r\n"
                             "BEGIN:VEVENT\r\nUID:outside\r\nDTSTART:20250501T090000Z\r\nEND:VEVENT\r\n"));
    test::writeFile(dir / "broken.ics", "this is not a calendar");
    test::writeFile(dir / "notes.txt", calendar("Ignored", "BEGIN:VEVENT\r\nDTSTART:20250303T090000Z\r\nEND:VEVENT\r\n"));

    const auto run = runEngine({"calendar", "--from", "2025-03-01T00:00:00Z", "--to", "2025-04-01T00:00:00+02:00"},
                               withCalendar(dir.path()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json result = json::parse(run.out);
    EXPECT_EQ(result["access"], "allowed");
    std::vector<std::string> listed;
    for (const auto& event : result["events"]) {
        listed.push_back(event["startsAt"].get<std::string>() + " " + event["title"].get<std::string>());
    }
    // Sorted by start; equal starts keep the store's order (files by name, then position in the file).
    EXPECT_EQ(listed, (std::vector<std::string>{"2025-03-03T09:00:00Z ", "2025-03-03T09:00:00Z ",
                                                "2025-03-03T09:00:00Z Standup", "2025-03-18T15:00:00Z Standup (moved)",
                                                "2025-03-20T00:00:00Z Holiday", "2025-03-24T09:00:00Z Standup"}));
    const auto& events = result["events"];

    const std::string teams = R"({"externalId":"home#0@1740992400","title":"","startsAt":"2025-03-03T09:00:00Z",)"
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
    test::writeFile(dir / "spam.ics",
                    calendar("Spam", "BEGIN:VEVENT\r\nUID:s\r\nDTSTART:19000101T000000Z\r\n"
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
                    calendar("", "BEGIN:VEVENT\r\nUID:c\r\nDTSTART:20250101T090000Z\r\nDTEND:20250101T090001Z\r\n"
                                 "RRULE:FREQ=SECONDLY;COUNT=2147483647\r\nSUMMARY:t\r\nEND:VEVENT\r\n"));
    const auto range = [&](const std::string& from, const std::string& to) {
        const auto run = runEngine({"calendar", "--from", from, "--to", to}, withCalendar(dir.path()));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return json::parse(run.out);
    };
    json result = range("2090-01-01T00:00:00Z", "2090-01-01T00:00:10Z");
    ASSERT_EQ(result["events"].size(), 10u) << result;
    EXPECT_EQ(result["events"][0]["startsAt"], "2090-01-01T00:00:00Z");
    EXPECT_FALSE(result.contains("truncated"));
    // The last occurrence is 2^31 - 2 seconds after the first.
    EXPECT_EQ(range("2093-01-19T12:14:00Z", "2093-01-19T12:15:00Z")["events"].size(), 7u);
    EXPECT_EQ(range("2094-01-01T00:00:00Z", "2094-01-02T00:00:00Z")["events"].size(), 0u);

    // Hours on a clock that changes: every counted occurrence is there, across both changes of the year.
    for (const char* start : {"20250329T013000", "20251025T013000"}) {
        SCOPED_TRACE(start);
        test::writeFile(dir / "a.ics",
                        calendar("", std::string("BEGIN:VEVENT\r\nUID:c\r\nDTSTART;TZID=Europe/Berlin:") + start +
                                         "\r\nRRULE:FREQ=HOURLY;COUNT=30\r\nEND:VEVENT\r\n"));
        EXPECT_EQ(range("2025-03-01T00:00:00Z", "2025-12-01T00:00:00Z")["events"].size(), 30u);
    }

    // A rule with parts that only stepping can follow still stops at the limit, and says so.
    test::writeFile(dir / "a.ics",
                    calendar("", "BEGIN:VEVENT\r\nUID:c\r\nDTSTART:20250101T090000Z\r\n"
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
                     "\";PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL:mailto:p" + std::to_string(i) +
                     "@example.org\r\n";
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

TEST(CalendarCommand, HostileFilesEndInTimeWithBoundedResults) {
    const std::string tick = "BEGIN:VEVENT\r\nDTSTART:20000101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=100000000\r\n"
                             "END:VEVENT\r\n";
    std::string ticks;
    for (int i = 0; i < 300; ++i) ticks += tick;
    const struct {
        std::string what;
        std::string events;
        std::size_t most;  // events listed at most
        std::vector<std::string> starts = {};  // when given, the events' starts
    } cases[] = {
        // libical would expand the zone's changes, one a second, up to the 2030s; the zone is dropped and
        // the event's time read as floating. A zone of yearly rules since 1601 is kept.
        {"a time zone that changes every second",
         "BEGIN:VTIMEZONE\r\nTZID:Evil\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nRRULE:FREQ=SECONDLY\r\n"
         "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
         "BEGIN:VTIMEZONE\r\nTZID:Western Europe\r\n"
         "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
         "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
         "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
         "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
         "BEGIN:VEVENT\r\nUID:z\r\nDTSTART;TZID=Evil:20250301T090000\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:w\r\nDTSTART;TZID=Western Europe:20250301T120000\r\nEND:VEVENT\r\n",
         2, {"2025-03-01T09:00:00Z", "2025-03-01T11:00:00Z"}},
        // Counted rules cannot skip ahead to the range, so each walks from its start.
        {"many counted rules from decades ago", ticks, 0},
        // libical's own string reader looks for a line's end from the start of every buffer it fills.
        {"one line of 24 MB",
         "BEGIN:VEVENT\r\nUID:l\r\nDTSTART:20250301T090000Z\r\nDESCRIPTION:" + std::string(24 << 20, 'x') +
             "\r\nEND:VEVENT\r\n",
         1, {"2025-03-01T09:00:00Z"}},
        // Every occurrence holds its own copy of the notes.
        {"long notes repeated every minute",
         "BEGIN:VEVENT\r\nUID:n\r\nDTSTART:20250301T000000Z\r\nRRULE:FREQ=MINUTELY\r\nDESCRIPTION:" +
             std::string(512 << 10, 'x') + "\r\nEND:VEVENT\r\n",
         200},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::writeFile(dir / "a.ics", calendar("", c.events));
        test::EngineProcess engine({"calendar", "--from", "2025-03-01T00:00:00Z", "--to", "2025-03-02T00:00:00Z"},
                                   withCalendar(dir.path()));
        const auto run = engine.wait(std::chrono::seconds(60));
        ASSERT_EQ(run.exitCode, 0) << c.what << ": " << run.err;
        const json events = json::parse(run.out)["events"];
        EXPECT_LE(events.size(), c.most) << c.what;
        if (!c.starts.empty()) {
            std::vector<std::string> starts;
            for (const auto& event : events) starts.push_back(event["startsAt"]);
            EXPECT_EQ(starts, c.starts) << c.what;
        }
    }
}

TEST(CalendarJoinLink, LinkFieldThenLocationThenNotes) {
    const auto link = [](std::optional<std::string> url, std::optional<std::string> location,
                         std::optional<std::string> notes) { return AppleCalendar::joinLink(url, location, notes); };
    EXPECT_EQ(link("HTTP://intranet/x", std::nullopt, "https://zoom.us/j/1"), "HTTP://intranet/x");
    EXPECT_EQ(link("ftp://zoom.us/j/1", std::nullopt, "https://zoom.us/j/2"), "https://zoom.us/j/2");
    EXPECT_EQ(link(std::nullopt, "https://teams.live.com/meet/9", "https://zoom.us/j/1"),
              "https://teams.live.com/meet/9");
    EXPECT_EQ(link(std::nullopt, "Join: https://US02WEB.Zoom.US/j/5?pwd=a.", std::nullopt),
              "https://US02WEB.Zoom.US/j/5?pwd=a");
    EXPECT_EQ(link(std::nullopt, "meet.google.com/abc-defg-hij", std::nullopt), "http://meet.google.com/abc-defg-hij");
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
