// The only code that sees libical: it parses iCalendar text, reads each event, places its times and
// hands its rules to the recurrence expander, behind the C table of CalendarBackendApi.h.
#include <libical/ical.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Calendar/CalendarBackendApi.h"
#include "Platform/Calendar/CivilDays.hpp"
#include "Platform/Calendar/ContentLines.hpp"
#include "Platform/Calendar/DefinedZone.hpp"
#include "Platform/Calendar/Recurrence.hpp"
#include "Platform/Calendar/ZoneInfo.hpp"

namespace {

namespace cal = platform::calendar;
using cal::daysFromCivil;
using cal::secondsPerDay;

// A rule such as FREQ=SECONDLY from a start decades before the range would otherwise iterate for hours.
constexpr std::size_t maxRuleSteps = 200000;
// Components nest three deep in practice (a calendar, an event, its alarm); a 32 MB file of real events
// holds some half a million values, each a property of its own in libical.
constexpr cal::ContentLines::Limits contentLimits = {100, 1000000, 100000};
// Distinct zone names a file may use.
constexpr std::size_t maxZoneNames = 1000;
// The instants a result can write: years 1 to 9999.
constexpr std::int64_t firstInstant = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t lastInstant = 253402300799;   // 9999-12-31T23:59:59Z

struct Root {
    icalcomponent* calendar;  // where VTIMEZONE definitions are looked up
};

const char* tzidOf(icalproperty* property) {
    icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    return parameter != nullptr ? icalparameter_get_tzid(parameter) : nullptr;
}

// A date and time the file can hold and the result can write: years 1 to 9999, every field in range.
bool placeable(const icaltimetype& time) {
    if (icaltime_is_null_time(time) || time.year < 1 || time.year > 9999 || time.month < 1 ||
        time.month > 12 || time.day < 1 ||
        static_cast<unsigned>(time.day) > cal::daysInMonth(time.year, static_cast<unsigned>(time.month))) {
        return false;
    }
    return time.is_date || (time.hour >= 0 && time.hour < 24 && time.minute >= 0 && time.minute < 60 &&
                            time.second >= 0 && time.second <= 60);
}

// The wall clock in seconds: a date and time counted as if every day had 86400 seconds since 1970-01-01.
// Rules are expanded on it, as written, and each occurrence is placed in time afterwards.
std::int64_t wallOf(const icaltimetype& time) {
    const std::int64_t days =
        daysFromCivil(time.year, static_cast<unsigned>(time.month), static_cast<unsigned>(time.day));
    return days * secondsPerDay + (time.is_date ? 0 : time.hour * 3600 + time.minute * 60 + time.second);
}

struct Reader {
    std::int64_t from;
    std::int64_t to;
    std::size_t remaining;
    std::size_t* stepsLeft;  // shared by every rule of every file read with it
    int* cut;                // set when a limit ends an expansion or the read early, or leaves an event out
    void* context;
    QuilletCalendarOccurrenceCallback onOccurrence;
    bool stopped = false;
    std::map<std::string, std::optional<cal::ZoneInfo>> systemZones;        // read once per file
    std::map<icaltimezone*, std::optional<cal::DefinedZone>> definedZones;  // the file's own, read once
};

// Takes one step of the shared budget; false once it is spent.
bool step(Reader& reader) {
    if (*reader.stepsLeft == 0) return false;
    --*reader.stepsLeft;
    return true;
}

// Where a wall-clock time is read: UTC, a zone the file defines, a zone of the system's database, the
// local zone (floating times and dates), or nowhere known.
struct Clock {
    enum class Kind { utc, definedZone, systemZone, local, unknown };
    Kind kind = Kind::local;
    cal::DefinedZone* definedZone = nullptr;
    std::size_t* steps = nullptr;  // what finding a defined zone's changes may take
    const cal::ZoneInfo* systemZone = nullptr;
};

// None when a zone the file defines runs out of steps before its changes are known.
std::optional<std::int64_t> offsetAt(const Clock& clock, std::int64_t utc) {
    switch (clock.kind) {
        case Clock::Kind::utc:
        case Clock::Kind::unknown:
            return 0;
        case Clock::Kind::local: {
            const auto seconds = static_cast<std::time_t>(utc);
            std::tm local{};
            return localtime_r(&seconds, &local) != nullptr ? local.tm_gmtoff : 0;
        }
        case Clock::Kind::systemZone:
            return clock.systemZone->offsetAt(utc);
        case Clock::Kind::definedZone:
            break;
    }
    // As much as one rule may take: a zone built to exhaust the steps costs the other events no more.
    std::size_t steps = std::min(*clock.steps, maxRuleSteps);
    const std::size_t allowed = steps;
    const auto offset = clock.definedZone->offsetAt(utc, steps);
    *clock.steps -= allowed - steps;
    return offset;
}

// The instant of a wall-clock time. A time that the change to summer time skips is read with the offset
// before the change (so it moves on by the length of the gap), and a time that the change back gives
// twice is its first instance. None when the zone's offsets cannot be found.
std::optional<std::int64_t> utcFromWall(const Clock& clock, std::int64_t wall) {
    if (clock.kind == Clock::Kind::utc) return wall;
    const auto before = offsetAt(clock, wall - secondsPerDay);
    const auto after = offsetAt(clock, wall + secondsPerDay);
    if (!before || !after) return std::nullopt;
    std::optional<std::int64_t> earliest;
    for (const std::int64_t offset : {*before, *after}) {
        const std::int64_t candidate = wall - offset;
        const auto there = offsetAt(clock, candidate);
        if (!there) return std::nullopt;
        if (*there == offset && (!earliest || candidate < *earliest)) earliest = candidate;
    }
    return earliest ? *earliest : wall - *before;
}

// The zone of the system's database that a TZID names, read once per file.
const cal::ZoneInfo* systemZone(Reader& reader, const char* tzid) {
    std::string name = tzid;
    // libical's own identifiers put a prefix ("/freeassociation.sourceforge.net/...") before the name.
    if (name.front() == '/') {
        icaltimezone* builtin = icaltimezone_get_builtin_timezone_from_tzid(tzid);
        const char* location = builtin != nullptr ? icaltimezone_get_location(builtin) : nullptr;
        if (location == nullptr) return nullptr;
        name = location;
    }
    auto found = reader.systemZones.find(name);
    if (found == reader.systemZones.end()) {
        if (reader.systemZones.size() >= maxZoneNames) return nullptr;
        found = reader.systemZones.emplace(name, cal::ZoneInfo::named(name)).first;
    }
    return found->second ? &*found->second : nullptr;
}

std::optional<cal::DefinedZone> definedZoneOf(icalcomponent* zone);

// The clock of a time read from `property`: a zone the file defines comes first, then the system's zone
// of that name (also when the file's cannot be read). A date and a time without a zone are floating.
Clock clockOf(Reader& reader, const icaltimetype& time, const Root& root, icalproperty* property) {
    if (icaltime_is_utc(time)) return {Clock::Kind::utc};
    if (time.is_date || property == nullptr) return {};
    const char* tzid = tzidOf(property);
    if (tzid == nullptr || *tzid == '\0') return {};
    if (root.calendar != nullptr) {
        if (icaltimezone* zone = icalcomponent_get_timezone(root.calendar, tzid)) {
            if (zone == icaltimezone_get_utc_timezone()) return {Clock::Kind::utc};
            auto found = reader.definedZones.find(zone);
            if (found == reader.definedZones.end()) {
                found =
                    reader.definedZones.emplace(zone, definedZoneOf(icaltimezone_get_component(zone))).first;
            }
            if (found->second) return {Clock::Kind::definedZone, &*found->second, reader.stepsLeft};
        }
    }
    if (const cal::ZoneInfo* zone = systemZone(reader, tzid))
        return {Clock::Kind::systemZone, nullptr, nullptr, zone};
    return {Clock::Kind::unknown};
}

// The instant of a time read from `property`; none when it cannot be placed (no such date, or a zone that
// is neither in the file nor in the system's database).
std::optional<std::int64_t> instantOf(Reader& reader, const Root& root, const icaltimetype& time,
                                      icalproperty* property) {
    if (!placeable(time)) return std::nullopt;
    const Clock clock = clockOf(reader, time, root, property);
    if (clock.kind == Clock::Kind::unknown) return std::nullopt;
    return utcFromWall(clock, wallOf(time));
}

// Backslash escapes of a text value as written in the file (\n, \, \; and \\).
std::string unescaped(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c != '\\' || c[1] == '\0') {
            out.push_back(*c);
            continue;
        }
        ++c;
        out.push_back(*c == 'n' || *c == 'N' ? '\n' : *c);
    }
    return out;
}

// A property's value as the user wrote it: text values with their escapes decoded. Copied at once:
// libical hands out its formatted values from a ring of temporary buffers that later calls reuse.
std::optional<std::string> valueOf(icalproperty* property) {
    if (property == nullptr) return std::nullopt;
    if (const icalvalue* value = icalproperty_get_value(property);
        value != nullptr && icalvalue_isa(value) == ICAL_TEXT_VALUE) {
        const char* text = icalvalue_get_text(value);
        return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    }
    const char* text = icalproperty_get_value_as_string(property);
    if (text == nullptr) return std::nullopt;
    return icalproperty_isa(property) == ICAL_X_PROPERTY ? unescaped(text) : std::string(text);
}

std::optional<std::string> text(icalcomponent* event, icalproperty_kind kind) {
    return valueOf(icalcomponent_get_first_property(event, kind));
}

const char* orNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

// The value of a parameter without its "NAME=" prefix and quotes, copied for the same reason.
std::optional<std::string> parameterValue(icalproperty* property, icalparameter_kind kind) {
    icalparameter* parameter = icalproperty_get_first_parameter(property, kind);
    if (parameter == nullptr) return std::nullopt;
    if (kind == ICAL_CN_PARAMETER) {
        const char* name = icalparameter_get_cn(parameter);
        return name != nullptr ? std::optional<std::string>(name) : std::nullopt;
    }
    const char* whole = icalparameter_as_ical_string(parameter);
    if (whole == nullptr) return std::nullopt;
    std::string value(whole);
    if (const auto equals = value.find('='); equals != std::string::npos) value.erase(0, equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

// One VEVENT (a master or an override) with its occurrences' starts; emits those that overlap the range.
bool emit(Reader& reader, icalcomponent* event, std::size_t index, std::int64_t start, std::int64_t end,
          bool allDay) {
    if (reader.stopped) return false;
    const bool overlaps = start < reader.to && (end > reader.from || (end == start && start >= reader.from));
    if (!overlaps) return true;
    // An instant the result cannot write: such a start is left out, and said; an end is cut to the last.
    if (start < firstInstant || start > lastInstant) {
        *reader.cut = 1;
        return true;
    }
    end = std::min(end, lastInstant);
    if (reader.remaining == 0) {
        reader.stopped = true;
        *reader.cut = 1;
        return false;
    }
    --reader.remaining;

    struct AttendeeTexts {
        std::optional<std::string> address, name, partstat, role, cutype;
    };
    std::vector<AttendeeTexts> texts;
    for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY);
         property != nullptr; property = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
        texts.push_back({valueOf(property), parameterValue(property, ICAL_CN_PARAMETER),
                         parameterValue(property, ICAL_PARTSTAT_PARAMETER),
                         parameterValue(property, ICAL_ROLE_PARAMETER),
                         parameterValue(property, ICAL_CUTYPE_PARAMETER)});
    }
    std::vector<QuilletCalendarAttendeeV1> attendees;
    attendees.reserve(texts.size());
    for (const auto& entry : texts) {
        attendees.push_back({orNull(entry.address), orNull(entry.name), orNull(entry.partstat),
                             orNull(entry.role), orNull(entry.cutype)});
    }

    const auto uid = text(event, ICAL_UID_PROPERTY);
    const auto summary = text(event, ICAL_SUMMARY_PROPERTY);
    const auto location = text(event, ICAL_LOCATION_PROPERTY);
    const auto description = text(event, ICAL_DESCRIPTION_PROPERTY);
    const auto url = text(event, ICAL_URL_PROPERTY);
    const auto organizer = text(event, ICAL_ORGANIZER_PROPERTY);
    QuilletCalendarOccurrenceV1 occurrence{};
    occurrence.uid = orNull(uid);
    occurrence.componentIndex = index;
    occurrence.summary = orNull(summary);
    occurrence.location = orNull(location);
    occurrence.description = orNull(description);
    occurrence.url = orNull(url);
    occurrence.organizer = orNull(organizer);
    occurrence.hasStart = 1;
    occurrence.start = start;
    occurrence.end = end;
    occurrence.allDay = allDay ? 1 : 0;
    occurrence.attendees = attendees.data();
    occurrence.attendeeCount = attendees.size();
    // A consumer that takes no more is full: the next occurrence in the range, if any, is the one cut.
    if (reader.onOccurrence(reader.context, &occurrence) == 0) reader.remaining = 0;
    return true;
}

// libical numbers weekdays from 1 for Sunday; the rule counts from 1 for Monday.
int isoWeekday(int day) {
    return day == ICAL_SUNDAY_WEEKDAY ? 7 : day - 1;
}

template <std::size_t size>
std::vector<int> partValues(const short (&parts)[size]) {
    std::vector<int> values;
    for (std::size_t i = 0; i < size && parts[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        values.push_back(parts[i]);
    return values;
}

// libical's reading of a rule, in the expander's terms.
cal::RecurrenceRule translated(const icalrecurrencetype& rule) {
    using Frequency = cal::RecurrenceRule::Frequency;
    cal::RecurrenceRule out;
    switch (rule.freq) {
        case ICAL_SECONDLY_RECURRENCE:
            out.frequency = Frequency::secondly;
            break;
        case ICAL_MINUTELY_RECURRENCE:
            out.frequency = Frequency::minutely;
            break;
        case ICAL_HOURLY_RECURRENCE:
            out.frequency = Frequency::hourly;
            break;
        case ICAL_DAILY_RECURRENCE:
            out.frequency = Frequency::daily;
            break;
        case ICAL_WEEKLY_RECURRENCE:
            out.frequency = Frequency::weekly;
            break;
        case ICAL_MONTHLY_RECURRENCE:
            out.frequency = Frequency::monthly;
            break;
        default:
            out.frequency = Frequency::yearly;
            break;
    }
    out.interval = rule.interval;
    out.count = rule.count;
    out.bySecond = partValues(rule.by_second);
    out.byMinute = partValues(rule.by_minute);
    out.byHour = partValues(rule.by_hour);
    out.byMonthDay = partValues(rule.by_month_day);
    out.byYearDay = partValues(rule.by_year_day);
    out.byWeekNo = partValues(rule.by_week_no);
    out.bySetPos = partValues(rule.by_set_pos);
    for (const int day : partValues(rule.by_day)) {
        out.byDay.push_back(
            {isoWeekday(static_cast<int>(icalrecurrencetype_day_day_of_week(static_cast<short>(day)))),
             icalrecurrencetype_day_position(static_cast<short>(day))});
    }
    for (const int month : partValues(rule.by_month)) {
        out.byMonth.push_back({icalrecurrencetype_month_month(static_cast<short>(month)),
                               icalrecurrencetype_month_is_leap(static_cast<short>(month)) != 0});
    }
    out.weekStart = rule.week_start == ICAL_NO_WEEKDAY ? 1 : isoWeekday(static_cast<int>(rule.week_start));
    if (rule.rscale != nullptr) {
        for (const char* c = rule.rscale; *c != '\0'; ++c) {
            out.scale.push_back(*c >= 'a' && *c <= 'z' ? static_cast<char>(*c - 'a' + 'A') : *c);
        }
    }
    out.skip = rule.skip == ICAL_SKIP_BACKWARD  ? cal::RecurrenceRule::Skip::backward
               : rule.skip == ICAL_SKIP_FORWARD ? cal::RecurrenceRule::Skip::forward
                                                : cal::RecurrenceRule::Skip::omit;
    return out;
}

// Adds the starts of one RRULE's occurrences that can overlap the range to `starts`, or takes those of an
// EXRULE from it. The rule is expanded on the wall clock of the event's start and each occurrence placed
// in time on the event's clock. False when the rule was not expanded whole over the range.
bool expandRule(Reader& reader, const icalrecurrencetype& rule, const icaltimetype& dtstart,
                const Clock& clock, std::int64_t wallStart, std::int64_t length,
                std::set<std::int64_t>& starts, bool excluding) {
    if (rule.freq == ICAL_NO_RECURRENCE) return false;
    // The range on the wall clock, with room for a change of the clocks within a day of either end.
    std::int64_t leastOffset = INT64_MAX, mostOffset = INT64_MIN;
    for (const std::int64_t at :
         {reader.from - length - secondsPerDay, reader.from - length, reader.to, reader.to + secondsPerDay}) {
        const auto offset = offsetAt(clock, at);
        if (!offset) return false;
        leastOffset = std::min(leastOffset, *offset);
        mostOffset = std::max(mostOffset, *offset);
    }
    constexpr std::int64_t room = 3 * 3600;
    const std::int64_t wallFrom = reader.from - length + leastOffset - room;
    const std::int64_t wallTo = reader.to + mostOffset + room;
    // An end that is no date (a 30th of February, a year 0) is not taken for no end at all.
    if (!icaltime_is_null_time(rule.until) && !placeable(rule.until)) return false;
    std::optional<std::int64_t> until;
    if (placeable(rule.until)) {
        std::int64_t untilWall = wallOf(rule.until);
        if (rule.until.is_date && !dtstart.is_date) untilWall += secondsPerDay - 1;  // the whole day
        until = icaltime_is_utc(rule.until) ? untilWall : utcFromWall(clock, untilWall);
        if (!until) return false;
        if (*until < reader.from - length) return true;
    }
    bool unplaced = false;
    const auto keep = [&](std::int64_t wall) {
        const auto seconds = utcFromWall(clock, wall);
        if (!seconds) {
            unplaced = true;
            return false;
        }
        if (until && *seconds > *until) return false;
        if (excluding) {
            starts.erase(*seconds);
        } else {
            starts.insert(*seconds);
        }
        return true;
    };
    std::size_t steps = std::min(*reader.stepsLeft, maxRuleSteps);
    const std::size_t allowed = steps;
    const cal::Expansion expansion =
        cal::expand(translated(rule), wallStart, dtstart.is_date != 0, wallFrom, wallTo, steps, keep);
    // Placing the occurrences in a zone the file defines took its steps from the same budget meanwhile.
    *reader.stepsLeft -= std::min(*reader.stepsLeft, allowed - steps);
    return expansion == cal::Expansion::complete && !unplaced;
}

// What the file's preparation or libical's parser took out of an event.
struct LeftOut {
    bool rules = false;       // a recurrence rule
    bool dates = false;       // RDATE values
    bool exclusions = false;  // EXDATE values or an EXRULE
};

LeftOut leftOutOf(icalcomponent* event) {
    LeftOut left;
    const auto note = [&](std::string_view what) {
        if (what == "RRULE") left.rules = true;
        if (what == "RDATE") left.dates = true;
        if (what == "EXDATE" || what == "EXRULE") left.exclusions = true;
    };
    for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_X_PROPERTY);
         property != nullptr; property = icalcomponent_get_next_property(event, ICAL_X_PROPERTY)) {
        const char* name = icalproperty_get_x_name(property);
        const char* value = icalproperty_get_x(property);
        if (name != nullptr && value != nullptr && cal::ContentLines::leftOut == name) note(value);
    }
    // Values libical could not read are removed with an error that names their property.
    for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_XLICERROR_PROPERTY);
         property != nullptr; property = icalcomponent_get_next_property(event, ICAL_XLICERROR_PROPERTY)) {
        const char* error = icalproperty_get_xlicerror(property);
        if (error == nullptr) continue;
        for (const char* what : {"RRULE", "RDATE", "EXDATE", "EXRULE"}) {
            if (std::strstr(error, (std::string(" in ") + what + " property").c_str()) != nullptr) note(what);
        }
    }
    return left;
}

// A zone the file defines, in the terms of our own placing: libical would expand every change from the
// zone's first (1601 in most invitations) each time a later year is asked for. None when an observance
// cannot be read whole.
std::optional<cal::DefinedZone> definedZoneOf(icalcomponent* zone) {
    if (zone == nullptr) return std::nullopt;
    std::vector<cal::DefinedZone::Observance> observances;
    for (icalcomponent* part = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); part != nullptr;
         part = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
        const icalcomponent_kind kind = icalcomponent_isa(part);
        if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) continue;
        icalproperty* to = icalcomponent_get_first_property(part, ICAL_TZOFFSETTO_PROPERTY);
        icalproperty* from = icalcomponent_get_first_property(part, ICAL_TZOFFSETFROM_PROPERTY);
        const icaltimetype start = icalcomponent_get_dtstart(part);
        const LeftOut left = leftOutOf(part);
        if (to == nullptr || !placeable(start) || start.is_date || left.rules || left.dates)
            return std::nullopt;
        cal::DefinedZone::Observance observance;
        observance.wallStart = wallOf(start);
        observance.offsetTo = icalproperty_get_tzoffsetto(to);
        observance.offsetFrom = from != nullptr ? icalproperty_get_tzoffsetfrom(from) : observance.offsetTo;
        for (icalproperty* property = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY);
             property != nullptr; property = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
            const icalrecurrencetype rule = icalproperty_get_rrule(property);
            if (rule.freq == ICAL_NO_RECURRENCE) return std::nullopt;
            cal::DefinedZone::Observance::Rule read{translated(rule), std::nullopt};
            if (!icaltime_is_null_time(rule.until)) {
                if (!placeable(rule.until)) return std::nullopt;
                // An end given as a local time or a date is on the wall clock before the change.
                std::int64_t wall = wallOf(rule.until) + (rule.until.is_date ? secondsPerDay - 1 : 0);
                read.until = icaltime_is_utc(rule.until) ? wall : wall - observance.offsetFrom;
            }
            observance.rules.push_back(std::move(read));
        }
        for (icalproperty* property = icalcomponent_get_first_property(part, ICAL_RDATE_PROPERTY);
             property != nullptr; property = icalcomponent_get_next_property(part, ICAL_RDATE_PROPERTY)) {
            const icaldatetimeperiodtype value = icalproperty_get_rdate(property);
            const icaltimetype time = icaltime_is_null_time(value.time) ? value.period.start : value.time;
            if (!placeable(time)) return std::nullopt;
            observance.dates.push_back(wallOf(time));
        }
        observances.push_back(std::move(observance));
    }
    return cal::DefinedZone::of(std::move(observances));
}

// One VEVENT (a master or an override): its occurrences' starts, then those that overlap the range emitted.
// An event is left out, and the result says so, when its start cannot be placed in time (none, a date
// that does not exist, an unknown zone) or an exclusion cannot be applied: it is never listed at another
// time, nor on a day it was cancelled.
void readEvent(Reader& reader, const Root& root, icalcomponent* event, std::size_t index,
               const std::set<std::int64_t>& overridden) {
    icalproperty* startProperty = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
    const icaltimetype dtstart = icalcomponent_get_dtstart(event);
    const Clock clock = startProperty != nullptr && placeable(dtstart)
                            ? clockOf(reader, dtstart, root, startProperty)
                            : Clock{Clock::Kind::unknown};
    const LeftOut left = leftOutOf(event);
    if (clock.kind == Clock::Kind::unknown || left.exclusions) {
        *reader.cut = 1;
        return;
    }
    const std::int64_t wallStart = wallOf(dtstart);
    const auto placed = utcFromWall(clock, wallStart);
    if (!placed) {
        *reader.cut = 1;
        return;
    }
    const std::int64_t start = *placed;
    const bool allDay = dtstart.is_date != 0;
    std::int64_t end = start;
    if (icalproperty* endProperty = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
        const icaltimetype dtend = icalcomponent_get_dtend(event);
        if (placeable(dtend)) {
            const Clock endClock = clockOf(reader, dtend, root, endProperty);
            if (endClock.kind == Clock::Kind::unknown) {
                *reader.cut = 1;
                return;
            }
            const auto seconds = utcFromWall(endClock, wallOf(dtend));
            if (!seconds) {
                *reader.cut = 1;
                return;
            }
            if (*seconds >= start) end = *seconds;
        }
    } else if (icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY) != nullptr) {
        const int length = icaldurationtype_as_int(icalcomponent_get_duration(event));
        if (length > 0) end = start + length;
    } else if (allDay) {
        end = start + secondsPerDay;
    }
    const std::int64_t length = end - start;
    if (left.rules || left.dates) *reader.cut = 1;

    std::set<std::int64_t> starts{start};
    for (icalproperty* rule = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); rule != nullptr;
         rule = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
        if (!expandRule(reader, icalproperty_get_rrule(rule), dtstart, clock, wallStart, length, starts,
                        false)) {
            *reader.cut = 1;
        }
    }
    for (icalproperty* date = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); date != nullptr;
         date = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
        if (!step(reader)) {
            *reader.cut = 1;
            break;
        }
        // A period's start; the event's own length serves for it.
        const icaldatetimeperiodtype value = icalproperty_get_rdate(date);
        const icaltimetype time = icaltime_is_null_time(value.time) ? value.period.start : value.time;
        if (const auto seconds = instantOf(reader, root, time, date)) {
            starts.insert(*seconds);
        } else {
            *reader.cut = 1;
        }
    }
    for (icalproperty* date = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); date != nullptr;
         date = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
        const auto seconds =
            step(reader) ? instantOf(reader, root, icalproperty_get_exdate(date), date) : std::nullopt;
        if (!seconds) {
            *reader.cut = 1;
            return;
        }
        starts.erase(*seconds);
    }
    for (icalproperty* rule = icalcomponent_get_first_property(event, ICAL_EXRULE_PROPERTY); rule != nullptr;
         rule = icalcomponent_get_next_property(event, ICAL_EXRULE_PROPERTY)) {
        if (!expandRule(reader, icalproperty_get_exrule(rule), dtstart, clock, wallStart, length, starts,
                        true)) {
            *reader.cut = 1;
            return;
        }
    }
    for (const std::int64_t occurrenceStart : starts) {
        if (overridden.contains(occurrenceStart)) continue;
        if (!emit(reader, event, index, occurrenceStart, occurrenceStart + length, allDay)) return;
    }
}

void readCalendar(Reader& reader, icalcomponent* calendar, QuilletCalendarNameCallback onName) {
    const Root root{calendar};
    std::optional<std::string> name;
    for (icalproperty* property = icalcomponent_get_first_property(calendar, ICAL_X_PROPERTY);
         property != nullptr; property = icalcomponent_get_next_property(calendar, ICAL_X_PROPERTY)) {
        const char* xname = icalproperty_get_x_name(property);
        if (xname != nullptr && std::string(xname) == "X-WR-CALNAME") {
            name = valueOf(property);
            break;
        }
    }
    if (onName != nullptr) onName(reader.context, orNull(name));

    std::vector<icalcomponent*> events;
    for (icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
         event != nullptr; event = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        events.push_back(event);
    }
    // Occurrences moved or changed by an override (RECURRENCE-ID) are read from the override instead.
    std::map<std::string, std::set<std::int64_t>> overridden;
    for (icalcomponent* event : events) {
        icalproperty* id = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
        const char* uid = icalcomponent_get_uid(event);
        if (id == nullptr || uid == nullptr) continue;
        if (const auto key = instantOf(reader, root, icalcomponent_get_recurrenceid(event), id)) {
            overridden[uid].insert(*key);
        }
    }
    static const std::set<std::int64_t> none;
    for (std::size_t index = 0; index < events.size() && !reader.stopped; ++index) {
        icalcomponent* event = events[index];
        const char* uid = icalcomponent_get_uid(event);
        const bool isOverride =
            icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr;
        const auto found = uid != nullptr && !isOverride ? overridden.find(uid) : overridden.end();
        readEvent(reader, root, event, index, found != overridden.end() ? found->second : none);
    }
}

// Hands the parser the text a buffer at a time, as fgets would. libical's own string reader looks for
// the end of the line from the start of every buffer, which makes one long line cost its length squared
// (a single 30 MB line took minutes); here the line's end is found once.
struct Lines {
    const char* position;
    const char* end;  // the first NUL or the end of the data: the text as a C string would end
    const char* lineEnd = nullptr;
};

char* nextLine(char* buffer, size_t size, void* opaque) {
    auto* lines = static_cast<Lines*>(opaque);
    if (lines->position >= lines->end || size < 2) return nullptr;
    if (lines->lineEnd == nullptr || lines->position >= lines->lineEnd) {
        const void* newline =
            std::memchr(lines->position, '\n', static_cast<size_t>(lines->end - lines->position));
        lines->lineEnd = newline != nullptr ? static_cast<const char*>(newline) + 1 : lines->end;
    }
    const size_t count = std::min(size - 1, static_cast<size_t>(lines->lineEnd - lines->position));
    std::memcpy(buffer, lines->position, count);
    buffer[count] = '\0';
    lines->position += count;
    return buffer;
}

icalcomponent* parse(std::string_view text) {
    const void* nul = std::memchr(text.data(), '\0', text.size());
    Lines lines{text.data(), nul != nullptr ? static_cast<const char*>(nul) : text.data() + text.size()};
    icalparser* parser = icalparser_new();
    if (parser == nullptr) return nullptr;
    icalparser_set_gen_data(parser, &lines);
    icalcomponent* parsed = icalparser_parse(parser, &nextLine);
    icalparser_free(parser);
    return parsed;
}

struct ReadJob {
    const char* data;
    size_t size;
    int64_t from, to;
    size_t maxOccurrences;
    size_t* ruleSteps;
    int* cut;
    void* context;
    QuilletCalendarNameCallback onName;
    QuilletCalendarOccurrenceCallback onOccurrence;
    int result = 0;
};

// The deepest nesting of a parsed tree (its root is 1), counted without recursion.
std::size_t depthOf(icalcomponent* root) {
    std::size_t deepest = 0;
    std::vector<std::pair<icalcomponent*, std::size_t>> pending{{root, 1}};
    while (!pending.empty()) {
        const auto [component, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT);
             child != nullptr; child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
            pending.emplace_back(child, depth + 1);
        }
    }
    return deepest;
}

// Frees a tree of any depth a leaf at a time: libical's own free takes a stack frame a level.
void freeDeep(icalcomponent* root) {
    std::vector<icalcomponent*> path{root};
    while (!path.empty()) {
        icalcomponent* component = path.back();
        if (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT)) {
            path.push_back(child);
            continue;
        }
        path.pop_back();
        if (!path.empty()) icalcomponent_remove_component(path.back(), component);
        icalcomponent_free(component);
    }
}

int readWhole(const ReadJob& job) {
    const cal::ContentLines lines =
        cal::ContentLines::of(std::string_view(job.data, job.size), contentLimits);
    if (lines.tooDeep) return QUILLET_CALENDAR_READ_TOO_DEEP;
    if (lines.tooMany) return QUILLET_CALENDAR_READ_TOO_MANY;
    icalcomponent* parsed =
        parse(lines.rewritten ? std::string_view(lines.text) : std::string_view(job.data, job.size));
    if (parsed == nullptr) return 0;
    // Lines can be folded so that the count above sees a component end where the parser does not; the
    // tree itself is what the bound is for (one level more for the root of several calendars).
    if (depthOf(parsed) > contentLimits.depth + 1) {
        freeDeep(parsed);
        return QUILLET_CALENDAR_READ_TOO_DEEP;
    }
    Reader reader{job.from, job.to,      job.maxOccurrences, job.ruleSteps,
                  job.cut,  job.context, job.onOccurrence,   false,
                  {},       {}};
    int result = 1;
    switch (icalcomponent_isa(parsed)) {
        case ICAL_VCALENDAR_COMPONENT:
            readCalendar(reader, parsed, job.onName);
            break;
        case ICAL_XROOT_COMPONENT: {
            bool any = false;
            for (icalcomponent* calendar =
                     icalcomponent_get_first_component(parsed, ICAL_VCALENDAR_COMPONENT);
                 calendar != nullptr && !reader.stopped;
                 calendar = icalcomponent_get_next_component(parsed, ICAL_VCALENDAR_COMPONENT)) {
                readCalendar(reader, calendar, any ? nullptr : job.onName);
                any = true;
            }
            result = any ? 1 : 0;
            break;
        }
        default:
            result = 0;
    }
    icalcomponent_free(parsed);
    return result;
}

void* readOnThread(void* job) {
    auto* read = static_cast<ReadJob*>(job);
    read->result = readWhole(*read);
    return nullptr;
}

// libical frees a component's children recursively, a stack frame (some 40 bytes) a level. The nesting is
// bounded before libical sees the text and measured on the tree it makes, which is then freed without
// recursion; the read runs on a thread whose stack would hold the deepest nesting the text could have all
// the same (a level takes a BEGIN line and an END line, 12 bytes at least). The stack is reserved, not used.
constexpr size_t bytesPerLevel = 64;

int readText(const char* data, size_t size, int64_t from, int64_t to, size_t maxOccurrences,
             size_t* ruleSteps, int* cut, void* context, QuilletCalendarNameCallback onName,
             QuilletCalendarOccurrenceCallback onOccurrence) {
    ReadJob job{data, size, from, to, maxOccurrences, ruleSteps, cut, context, onName, onOccurrence};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_t thread{};
        const bool started = pthread_attr_setstacksize(
                                 &attributes, (size_t{1} << 20) + (size / 12 + 1) * bytesPerLevel) == 0 &&
                             pthread_create(&thread, &attributes, &readOnThread, &job) == 0;
        pthread_attr_destroy(&attributes);
        if (started) {
            pthread_join(thread, nullptr);
            return job.result;
        }
    }
    return readWhole(job);
}

const QuilletCalendarBackendV1 table = {QUILLET_CALENDAR_BACKEND_ABI, &readText};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuilletCalendarBackendV1* quillet_calendar_backend_v1(
    void) {
    return &table;
}
