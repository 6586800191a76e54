#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/JsonWriter.hpp"
#include "Platform/Calendar/EventStore.hpp"

namespace quillet {

// The calendar command: the user's events between two instants, with attendees and join links.
class AppleCalendar {
public:
    AppleCalendar() = delete;

    struct Attendee {
        std::optional<std::string> name;
        std::optional<std::string> email;
        std::string response;
        bool organizer = false;
        bool self = false;

        void writeJson(JsonWriter& json) const;
    };

    struct Event {
        std::string externalId;
        std::optional<std::string> icalUid;
        std::string title;
        std::string startsAt;
        std::string endsAt;
        bool allDay = false;
        std::optional<std::string> conferenceUrl;
        std::vector<Attendee> attendees;
        std::optional<std::string> calendarId;
        std::optional<std::string> calendarName;
        std::optional<std::string> calendarType;
        std::optional<std::string> description;

        void writeJson(JsonWriter& json) const;
    };

    struct Result {
        std::string access;
        std::vector<Event> events;
        // A bound of the calendar reader (occurrences, expansion steps, files) left events of the range
        // out; written only when true.
        bool truncated = false;

        void writeJson(JsonWriter& json) const;
    };

    // Hosts of video-meeting services; a link to one of them or a subdomain is a join link.
    static const std::array<std::string_view, 8> meetingHosts;

    // "--from", "--to" and "--request"; usage errors for a missing, unreadable or empty range.
    static Result run(const Args& args);
    static Result run(const Args& args, const platform::calendar::EventStore& store);

    // `now` stands in for a missing start.
    static Event event(const platform::calendar::Event& from, std::int64_t now);

    static std::optional<std::string> joinLink(const std::optional<std::string>& url,
                                               const std::optional<std::string>& location,
                                               const std::optional<std::string>& notes);
};

}  // namespace quillet
