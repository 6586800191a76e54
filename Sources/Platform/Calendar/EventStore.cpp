/*
 * Lists the .ics files below the store's folder, reads each one within a size bound, and hands its
 * text to the calendar backend, a table of functions looked up by file, symbol and ABI number. The
 * backend calls back `onName` once with the calendar's name and `onOccurrence` once per occurrence
 * in range. Each call builds an `Event` through a per-file `ReadContext`. The occurrence count,
 * the text bytes and the recurrence steps are budgets shared by every file of one `events` call,
 * and `cut` collects every reason some occurrences were left out.
 */
#include "Platform/Calendar/EventStore.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "Platform/Backend/BackendTable.hpp"
#include "Platform/Calendar/CalendarBackendApi.h"

namespace platform::calendar {

namespace {

namespace fs = std::filesystem;

const QuilletCalendarBackendV1& backend() {
    return openBackendTable<QuilletCalendarBackendV1>(
        QUILLET_CALENDAR_BACKEND_FILE, QUILLET_CALENDAR_BACKEND_SYMBOL, QUILLET_CALENDAR_BACKEND_ABI);
}

// A null pointer is an absent field; an empty string stays present and empty.
std::optional<std::string> text(const char* value) {
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// ASCII letters only: other bytes, non-ASCII letters included, are kept as they are.
std::string upper(std::string value) {
    for (char& c : value) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return value;
}

// Compared without case, so "accepted" counts as ACCEPTED; a value that is present but not listed,
// such as "X-FOO", gives unknown rather than the default.
ParticipantStatus statusOf(const char* partstat) {
    if (partstat == nullptr) return ParticipantStatus::pending;  // the iCalendar default
    const std::string value = upper(partstat);
    if (value == "NEEDS-ACTION") return ParticipantStatus::pending;
    if (value == "ACCEPTED") return ParticipantStatus::accepted;
    if (value == "DECLINED") return ParticipantStatus::declined;
    if (value == "TENTATIVE") return ParticipantStatus::tentative;
    if (value == "DELEGATED") return ParticipantStatus::delegated;
    if (value == "COMPLETED") return ParticipantStatus::completed;
    if (value == "IN-PROCESS") return ParticipantStatus::inProcess;
    return ParticipantStatus::unknown;
}

// An absent ROLE is a required participant, an unlisted one unknown.
ParticipantRole roleOf(const char* role) {
    if (role == nullptr) return ParticipantRole::required;
    const std::string value = upper(role);
    if (value == "REQ-PARTICIPANT") return ParticipantRole::required;
    if (value == "OPT-PARTICIPANT") return ParticipantRole::optional;
    if (value == "CHAIR") return ParticipantRole::chair;
    if (value == "NON-PARTICIPANT") return ParticipantRole::nonParticipant;
    return ParticipantRole::unknown;
}

// An absent CUTYPE is a person, an unlisted one unknown.
ParticipantType typeOf(const char* cutype) {
    if (cutype == nullptr) return ParticipantType::person;
    const std::string value = upper(cutype);
    if (value == "INDIVIDUAL") return ParticipantType::person;
    if (value == "ROOM") return ParticipantType::room;
    if (value == "RESOURCE") return ParticipantType::resource;
    if (value == "GROUP") return ParticipantType::group;
    return ParticipantType::unknown;
}

// The user is the participant whose address is the one in $EMAIL, the mail address the desktop's tools
// share; without it nobody is.
bool isCurrentUser(const std::optional<std::string>& url) {
    const char* email = std::getenv("EMAIL");
    if (email == nullptr || *email == '\0' || !url) return false;
    return upper(*url) == upper(std::string("mailto:") + email);
}

// State for one file, passed to the callbacks as `void*`: `remaining` is what is left of the
// occurrence bound for all files, and `textBytesLeft` points at the byte budget shared by every
// file.
struct ReadContext {
    std::vector<Event>* events;
    Calendar calendar;
    std::size_t remaining;
    std::size_t* textBytesLeft;
};

// Counts only string contents, not the structs around them; the calendar's identifier and title
// are not counted.
std::size_t textBytes(const Event& event) {
    std::size_t bytes = event.calendarItemIdentifier.size();
    for (const auto* text :
         {&event.calendarItemExternalIdentifier, &event.title, &event.url, &event.location, &event.notes}) {
        if (*text) bytes += (*text)->size();
    }
    for (const auto& attendee : event.attendees) {
        bytes += attendee.name.value_or("").size() + attendee.url.value_or("").size();
    }
    return bytes;
}

void onName(void* context, const char* name) {
    auto* read = static_cast<ReadContext*>(context);
    if (name != nullptr && *name != '\0') read->calendar.title = name;
}

int onOccurrence(void* context, const QuilletCalendarOccurrenceV1* occurrence) {
    auto* read = static_cast<ReadContext*>(context);
    // Returning 0 tells the backend the consumer takes no more.
    if (read->remaining == 0) return 0;
    --read->remaining;
    Event event;
    // The file's identifier, "#", then the component's index in the file, so every occurrence of
    // one VEVENT shares it, e.g. "work/team#3".
    event.calendarItemIdentifier =
        read->calendar.identifier + "#" + std::to_string(occurrence->componentIndex);
    if (occurrence->uid != nullptr && *occurrence->uid != '\0')
        event.calendarItemExternalIdentifier = occurrence->uid;
    event.title = text(occurrence->summary);
    if (occurrence->hasStart != 0) {
        event.startDate = occurrence->start;
        event.endDate = occurrence->end;
    }
    event.isAllDay = occurrence->allDay != 0;
    event.url = text(occurrence->url);
    event.location = text(occurrence->location);
    event.notes = text(occurrence->description);
    event.calendar = read->calendar;
    if (occurrence->organizer != nullptr) {
        Participant organizer;
        organizer.url = occurrence->organizer;
        organizer.role = ParticipantRole::chair;
        organizer.isCurrentUser = isCurrentUser(organizer.url);
        event.organizer = organizer;
    }
    for (std::size_t i = 0; i < occurrence->attendeeCount; ++i) {
        const QuilletCalendarAttendeeV1& source = occurrence->attendees[i];
        Participant attendee;
        attendee.name = text(source.name);
        attendee.url = text(source.address);
        attendee.type = typeOf(source.cutype);
        attendee.status = statusOf(source.partstat);
        attendee.role = roleOf(source.role);
        attendee.isCurrentUser = isCurrentUser(attendee.url);
        event.attendees.push_back(std::move(attendee));
    }
    // Each occurrence carries its own copy of the event's texts; a long note repeated every minute
    // would otherwise fill the memory.
    const std::size_t bytes = textBytes(event);
    // An occurrence that would overflow is dropped and the budget zeroed, which makes `events`
    // mark the result cut and read no further files.
    if (bytes > *read->textBytesLeft) {
        *read->textBytesLeft = 0;
        return 0;
    }
    *read->textBytesLeft -= bytes;
    read->events->push_back(std::move(event));
    // 0 once this was the last occurrence allowed, so the backend stops.
    return read->remaining > 0 ? 1 : 0;
}

// The calendar files below the folder, in path order; directory links are not followed.
std::vector<fs::path> calendarFiles(const fs::path& folder, int& cut) {
    std::vector<fs::path> files;
    std::error_code error;
    // An iteration error ends the walk with the files found so far.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // An entry nine levels down is skipped and never entered, so nothing deeper is listed.
        if (it.depth() > 8) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code statusError;
        if (!it->is_regular_file(statusError) || it->path().extension() != ".ics") continue;
        files.push_back(it->path());
        // After 4001 files the walk stops, so the sort picks the first 1000 of those seen, not of
        // the whole tree.
        if (files.size() > 4 * EventStore::maxFiles) break;  // enough to choose from; the sort decides which
    }
    std::sort(files.begin(), files.end());
    if (files.size() > EventStore::maxFiles) {
        files.resize(EventStore::maxFiles);
        cut = 1;
    }
    return files;
}

std::optional<std::string> readFile(const fs::path& path) {
    std::error_code error;
    // A file over `maxFileBytes` or unreadable is skipped without setting `cut`.
    const auto size = fs::file_size(path, error);
    if (error || size > EventStore::maxFileBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content;
    content.resize(static_cast<std::size_t>(size));
    in.read(content.data(), static_cast<std::streamsize>(size));
    // `gcount` trims the buffer if the file shrank between the size check and the read.
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}

}  // namespace

EventStore::EventStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path EventStore::defaultFolder() {
    if (const char* dir = std::getenv("QUILLET_CALENDAR_DIR"); dir != nullptr && *dir != '\0') return dir;
    fs::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME");
        xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        data = fs::path(home) / ".local" / "share";
    } else {
        // An empty path makes `authorizationStatus` report notDetermined.
        return {};
    }
    return data / "evolution" / "calendar";
}

AuthorizationStatus EventStore::authorizationStatus() const {
    if (folder_.empty()) return AuthorizationStatus::notDetermined;
    std::error_code error;
    const auto status = fs::status(folder_, error);
    // A missing folder means the store was never set up, and it is checked before any other error.
    if (status.type() == fs::file_type::not_found) return AuthorizationStatus::notDetermined;
    if (error || status.type() != fs::file_type::directory) return AuthorizationStatus::denied;
    // Listing needs read permission and entering needs execute; without both the folder is denied.
    return ::access(folder_.c_str(), R_OK | X_OK) == 0 ? AuthorizationStatus::fullAccess
                                                       : AuthorizationStatus::denied;
}

std::vector<Event> EventStore::events(std::int64_t from, std::int64_t to, bool* truncated,
                                      std::vector<std::string>* warnings) const {
    std::vector<Event> events;
    if (truncated != nullptr) *truncated = false;
    // An empty or reversed range returns nothing without loading the backend.
    if (authorizationStatus() != AuthorizationStatus::fullAccess || from >= to) return events;
    const QuilletCalendarBackendV1& table = backend();
    // One budget for all files: a file whose rules take many steps leaves fewer for the files
    // after it.
    std::size_t ruleSteps = maxRuleSteps;
    std::size_t textBytesLeft = maxTextBytes;
    int cut = 0;
    const auto files = calendarFiles(folder_, cut);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (events.size() >= maxOccurrences || textBytesLeft == 0) {
            cut = 1;
            break;
        }
        const auto content = readFile(files[i]);
        if (!content) continue;
        // This file may add only what is left of the global bound of occurrences.
        ReadContext context{&events, {}, maxOccurrences - events.size(), &textBytesLeft};
        // Relative to the folder, extension dropped, with "/" separators: "<folder>/work/team.ics"
        // gives "work/team".
        context.calendar.identifier = fs::relative(files[i], folder_).replace_extension().generic_string();
        // The backend sets `cut` itself when it leaves events or rules out; results other than the
        // two refusals below are not looked at.
        const int read = table.read(content->data(), content->size(), from, to, context.remaining, &ruleSteps,
                                    &cut, &context, &onName, &onOccurrence);
        if (read == QUILLET_CALENDAR_READ_TOO_DEEP || read == QUILLET_CALENDAR_READ_TOO_MANY) {
            // One invitation built to break the reader must not hide the other calendars' events.
            cut = 1;
            if (warnings != nullptr) {
                warnings->push_back("Skipped calendar file " + context.calendar.identifier + ".ics: " +
                                    (read == QUILLET_CALENDAR_READ_TOO_DEEP
                                         ? "its components are nested too deep to read"
                                         : "it holds more lines and values than a calendar is read with"));
            }
        }
        // A file that spent the byte budget marks the result cut even if it was the last one.
        if (textBytesLeft == 0) cut = 1;
    }
    if (truncated != nullptr) *truncated = cut != 0;
    return events;
}

}  // namespace platform::calendar
