#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::calendar {

// Whether the calendar store may be read: its folder is readable (full access), absent (never asked)
// or there but unreadable (denied).
enum class AuthorizationStatus { notDetermined, fullAccess, denied };

// Numbers as the desktop calendar services number them, so callers map them one way on every platform.
enum class ParticipantType : int { unknown = 0, person = 1, room = 2, resource = 3, group = 4 };
enum class ParticipantStatus : int {
    unknown = 0,
    pending = 1,
    accepted = 2,
    declined = 3,
    tentative = 4,
    delegated = 5,
    completed = 6,
    inProcess = 7
};
enum class ParticipantRole : int { unknown = 0, required = 1, optional = 2, chair = 3, nonParticipant = 4 };
enum class CalendarType : int { local = 0, calDAV = 1, exchange = 2, subscription = 3, birthday = 4 };

struct Participant {
    std::optional<std::string> name;
    std::optional<std::string> url;
    ParticipantType type = ParticipantType::person;
    ParticipantStatus status = ParticipantStatus::pending;
    ParticipantRole role = ParticipantRole::required;
    bool isCurrentUser = false;
};

struct Calendar {
    std::string identifier;
    std::optional<std::string> title;
    CalendarType type = CalendarType::local;
};

// One occurrence of an event; a repeating event gives one per occurrence, all with one item identifier.
struct Event {
    std::string calendarItemIdentifier;
    std::optional<std::string> calendarItemExternalIdentifier;
    std::optional<std::string> title;
    std::optional<std::int64_t> startDate;  // seconds since 1970-01-01 UTC
    std::optional<std::int64_t> endDate;
    bool isAllDay = false;
    std::optional<std::string> url;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<Calendar> calendar;
    std::optional<Participant> organizer;
    std::vector<Participant> attendees;
};

// The user's calendars: every iCalendar file (".ics") below one folder, each file a calendar.
class EventStore {
  public:
    explicit EventStore(std::filesystem::path folder = defaultFolder());

    // $QUILLET_CALENDAR_DIR when set and not empty; else the desktop's calendar store,
    // $XDG_DATA_HOME/evolution/calendar (XDG_DATA_HOME defaulting to ~/.local/share).
    static std::filesystem::path defaultFolder();

    const std::filesystem::path& folder() const { return folder_; }
    AuthorizationStatus authorizationStatus() const;
    // Files carry no permission to ask for: there is no prompt, and the status stays as it is.
    void requestFullAccess() const {}

    // Occurrences that overlap [from, to), calendars in file-name order, each calendar's events in file
    // order and each event's occurrences in time order, within the bounds below. Files that cannot be
    // read or parsed are skipped. `truncated`, when given, tells whether a bound left occurrences out or an
    // event or a rule was left out because it cannot be placed in time or read. `warnings`, when given,
    // receives a line for each file skipped for what it holds.
    // Throws platform::BackendUnavailable when the calendar backend cannot be loaded.
    std::vector<Event> events(std::int64_t from, std::int64_t to, bool* truncated = nullptr,
                              std::vector<std::string>* warnings = nullptr) const;

    // Bounds against a hostile or runaway store.
    static constexpr std::size_t maxFiles = 1000;
    static constexpr std::uintmax_t maxFileBytes = 32u << 20;
    static constexpr std::size_t maxOccurrences = 100000;
    // Texts of all occurrences together, and steps of recurrence expansion over all files (a few
    // seconds' work); past either, the read ends with what it has.
    static constexpr std::size_t maxTextBytes = 64u << 20;
    static constexpr std::size_t maxRuleSteps = 2000000;

  private:
    std::filesystem::path folder_;
};

}  // namespace platform::calendar
