// The only code that sees libical: iCalendar parsing and recurrence expansion behind the C table of
// CalendarBackendApi.h.
#include <libical/ical.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Calendar/CalendarBackendApi.h"

namespace {

// A rule such as FREQ=SECONDLY from a start decades before the range would otherwise iterate for hours.
constexpr int maxRuleSteps = 200000;
// A time zone's rule gives one or two changes a year; libical expands every rule of a zone it uses up to
// the 2030s, so a zone whose rules give more than this is dropped (its times read as floating) before it
// can be used.
constexpr int maxZoneRuleChanges = 10000;
constexpr int zoneExpansionEndYear = 2100;

struct Root {
    icalcomponent* calendar;  // where VTIMEZONE definitions are looked up
};

icaltimezone* zoneNamed(const Root& root, const char* tzid) {
    if (tzid == nullptr || *tzid == '\0') return nullptr;
    if (root.calendar != nullptr) {
        if (icaltimezone* zone = icalcomponent_get_timezone(root.calendar, tzid)) return zone;
    }
    if (icaltimezone* zone = icaltimezone_get_builtin_timezone_from_tzid(tzid)) return zone;
    return icaltimezone_get_builtin_timezone(tzid);
}

const char* tzidOf(icalproperty* property) {
    icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    return parameter != nullptr ? icalparameter_get_tzid(parameter) : nullptr;
}

// Seconds since the epoch of a time read from `property`: its zone, UTC, or floating (the local zone).
bool toSeconds(icaltimetype time, const Root& root, icalproperty* property, std::int64_t& seconds) {
    if (icaltime_is_null_time(time) || !icaltime_is_valid_time(time)) return false;
    const icaltimezone* zone = icaltime_is_utc(time) ? icaltimezone_get_utc_timezone() : time.zone;
    if (zone == nullptr && !time.is_date && property != nullptr) zone = zoneNamed(root, tzidOf(property));
    if (zone != nullptr) {
        seconds = static_cast<std::int64_t>(icaltime_as_timet_with_zone(time, zone));
        return true;
    }
    std::tm local{};
    local.tm_year = time.year - 1900;
    local.tm_mon = time.month - 1;
    local.tm_mday = time.day;
    local.tm_hour = time.is_date ? 0 : time.hour;
    local.tm_min = time.is_date ? 0 : time.minute;
    local.tm_sec = time.is_date ? 0 : time.second;
    local.tm_isdst = -1;
    const std::time_t value = std::mktime(&local);
    if (value == static_cast<std::time_t>(-1) && !(time.year == 1969 || time.year == 1970)) return false;
    seconds = static_cast<std::int64_t>(value);
    return true;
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
    if (const icalvalue* value = icalproperty_get_value(property); value != nullptr && icalvalue_isa(value) == ICAL_TEXT_VALUE) {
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

const char* orNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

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
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

struct Reader {
    std::int64_t from;
    std::int64_t to;
    std::size_t remaining;
    std::size_t* stepsLeft;  // shared by every rule of every file read with it
    int* cut;                // set when a limit ends an expansion or the read early
    void* context;
    QuilletCalendarOccurrenceCallback onOccurrence;
    bool stopped = false;
};

bool hasNoParts(const short* parts) { return parts[0] == ICAL_RECURRENCE_ARRAY_MAX; }

// A rule whose occurrences are its start plus whole multiples of a fixed step (no BY parts, a frequency
// of a week or less; steps shorter than a day only on a clock without changes) has its last occurrence
// in closed form: COUNT becomes the equivalent UNTIL, so that the iteration can jump to the range
// instead of stepping from the start (a COUNT rule cannot jump). Returns false when the rule is not of
// that form; a last occurrence past the year 9999 leaves the rule without an end.
bool countToUntil(icalrecurrencetype& rule, const icaltimetype& dtstart) {
    if (rule.count <= 0 || rule.rscale != nullptr) return false;
    std::int64_t unit = 0;  // seconds per step, or days per step (negative) for calendar steps
    switch (rule.freq) {
        case ICAL_SECONDLY_RECURRENCE: unit = 1; break;
        case ICAL_MINUTELY_RECURRENCE: unit = 60; break;
        case ICAL_HOURLY_RECURRENCE: unit = 3600; break;
        case ICAL_DAILY_RECURRENCE: unit = -1; break;
        case ICAL_WEEKLY_RECURRENCE: unit = -7; break;
        default: return false;
    }
    for (const short* parts : {rule.by_second, rule.by_minute, rule.by_hour, rule.by_day, rule.by_month_day,
                               rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos}) {
        if (!hasNoParts(parts)) return false;
    }
    if (dtstart.is_date && unit > 0) return false;
    // On a clock that changes, steps shorter than a day are taken on the wall clock with the
    // iteration's own choices at the change (an hour that does not exist, one that comes twice), which
    // no closed form follows: such a rule is stepped.
    if (unit > 0 && dtstart.zone != nullptr && !icaltime_is_utc(dtstart)) return false;
    const std::int64_t steps = static_cast<std::int64_t>(rule.count - 1) * std::max<std::int64_t>(rule.interval, 1);
    std::int64_t days = 0, seconds = 0;
    if (unit > 0) {
        seconds = steps * unit;  // at most about 2^31 * 2^15 * 3600: well inside 64 bits
        days = seconds / 86400;
        seconds %= 86400;
    } else {
        days = steps * -unit;
    }
    rule.count = 0;
    rule.until = icaltime_null_time();
    constexpr std::int64_t tenThousandYears = 3652425;
    if (days > tenThousandYears) return true;
    icaltimetype last = dtstart;
    icaltime_adjust(&last, static_cast<int>(days), 0, 0, static_cast<int>(seconds));
    if (last.year <= 9999) rule.until = last;
    return true;
}

// Takes one step of a recurrence iteration from the shared budget; false once it is spent.
bool step(Reader& reader) {
    if (*reader.stepsLeft == 0) return false;
    --*reader.stepsLeft;
    return true;
}

// One VEVENT (a master or an override) with its occurrences' starts; emits those that overlap the range.
bool emit(Reader& reader, icalcomponent* event, std::size_t index, std::int64_t start, std::int64_t end, bool hasStart,
          bool allDay) {
    if (reader.stopped) return false;
    const bool overlaps = start < reader.to && (end > reader.from || (end == start && start >= reader.from));
    if (!overlaps) return true;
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
    for (icalproperty* property = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); property != nullptr;
         property = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
        texts.push_back({valueOf(property), parameterValue(property, ICAL_CN_PARAMETER),
                         parameterValue(property, ICAL_PARTSTAT_PARAMETER), parameterValue(property, ICAL_ROLE_PARAMETER),
                         parameterValue(property, ICAL_CUTYPE_PARAMETER)});
    }
    std::vector<QuilletCalendarAttendeeV1> attendees;
    attendees.reserve(texts.size());
    for (const auto& entry : texts) {
        attendees.push_back({orNull(entry.address), orNull(entry.name), orNull(entry.partstat), orNull(entry.role),
                             orNull(entry.cutype)});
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
    occurrence.hasStart = hasStart ? 1 : 0;
    occurrence.start = start;
    occurrence.end = end;
    occurrence.allDay = allDay ? 1 : 0;
    occurrence.attendees = attendees.data();
    occurrence.attendeeCount = attendees.size();
    if (reader.onOccurrence(reader.context, &occurrence) == 0) reader.stopped = true;
    return !reader.stopped;
}

std::int64_t timeKey(icaltimetype time, const Root& root, icalproperty* property) {
    std::int64_t seconds = 0;
    return toSeconds(time, root, property, seconds) ? seconds : INT64_MIN;
}

void readEvent(Reader& reader, const Root& root, icalcomponent* event, std::size_t index,
               const std::set<std::int64_t>& overridden) {
    icalproperty* startProperty = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
    const icaltimetype dtstart = icalcomponent_get_dtstart(event);
    std::int64_t start = 0;
    const bool hasStart = startProperty != nullptr && toSeconds(dtstart, root, startProperty, start);
    if (!hasStart) {
        // Without a start the event cannot recur; it is still an event (its start becomes "now").
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        emit(reader, event, index, now, now, false, false);
        return;
    }
    const bool allDay = dtstart.is_date != 0;
    std::int64_t end = start;
    if (icalproperty* endProperty = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
        std::int64_t seconds = 0;
        if (toSeconds(icalcomponent_get_dtend(event), root, endProperty, seconds) && seconds >= start) end = seconds;
    } else if (icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY) != nullptr) {
        const int length = icaldurationtype_as_int(icalcomponent_get_duration(event));
        if (length > 0) end = start + length;
    } else if (allDay) {
        end = start + 86400;
    }
    const std::int64_t length = end - start;

    // The occurrences' starts, as times in the event's own zone (so rules keep wall-clock times).
    std::map<std::int64_t, bool> starts{{start, true}};
    for (icalproperty* rule = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); rule != nullptr;
         rule = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
        icalrecurrencetype recurrence = icalproperty_get_rrule(rule);
        if (countToUntil(recurrence, dtstart) && !icaltime_is_null_time(recurrence.until)) {
            // A rule that ends before the range gives nothing in it.
            std::int64_t until = 0;
            if (toSeconds(recurrence.until, root, startProperty, until) && until < reader.from - length) continue;
        }
        icalrecur_iterator* iterator = icalrecur_iterator_new(recurrence, dtstart);
        if (iterator == nullptr) continue;
        if (recurrence.count == 0 && start < reader.from - length) {
            icaltimetype jump = icaltime_from_timet_with_zone(static_cast<time_t>(reader.from - length), dtstart.is_date,
                                                              dtstart.zone != nullptr ? dtstart.zone
                                                              : icaltime_is_utc(dtstart) ? icaltimezone_get_utc_timezone()
                                                                                         : nullptr);
            if (dtstart.zone == nullptr && !icaltime_is_utc(dtstart)) {
                jump = icaltime_from_timet_with_zone(static_cast<time_t>(reader.from - length), dtstart.is_date,
                                                     zoneNamed(root, tzidOf(startProperty)));
            }
            icalrecur_iterator_set_start(iterator, jump);
        }
        for (int steps = 0;; ++steps) {
            if (steps >= maxRuleSteps || !step(reader)) {
                *reader.cut = 1;
                break;
            }
            const icaltimetype next = icalrecur_iterator_next(iterator);
            if (icaltime_is_null_time(next)) break;
            std::int64_t seconds = 0;
            if (!toSeconds(next, root, startProperty, seconds)) continue;
            if (seconds >= reader.to) break;
            starts.emplace(seconds, true);
        }
        icalrecur_iterator_free(iterator);
    }
    for (icalproperty* date = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); date != nullptr;
         date = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype value = icalproperty_get_rdate(date);
        std::int64_t seconds = 0;
        if (!icaltime_is_null_time(value.time) && toSeconds(value.time, root, date, seconds)) starts.emplace(seconds, true);
    }
    for (icalproperty* date = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); date != nullptr;
         date = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
        std::int64_t seconds = 0;
        if (toSeconds(icalproperty_get_exdate(date), root, date, seconds)) starts.erase(seconds);
    }
    for (const auto& [occurrenceStart, unused] : starts) {
        if (overridden.contains(occurrenceStart)) continue;
        if (!emit(reader, event, index, occurrenceStart, occurrenceStart + length, true, allDay)) return;
    }
}

// Whether every rule of a time zone gives a plausible number of changes up to the end of expansion.
bool zoneRulesBounded(Reader& reader, icalcomponent* zone) {
    for (icalcomponent* part = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); part != nullptr;
         part = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
        const icaltimetype start = icalcomponent_get_dtstart(part);
        for (icalproperty* rule = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY); rule != nullptr;
             rule = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
            icalrecur_iterator* iterator = icalrecur_iterator_new(icalproperty_get_rrule(rule), start);
            if (iterator == nullptr) continue;
            int changes = 0;
            for (;; ++changes) {
                if (changes > maxZoneRuleChanges || !step(reader)) break;
                const icaltimetype next = icalrecur_iterator_next(iterator);
                if (icaltime_is_null_time(next) || next.year > zoneExpansionEndYear) break;
            }
            icalrecur_iterator_free(iterator);
            if (changes > maxZoneRuleChanges || *reader.stepsLeft == 0) return false;
        }
    }
    return true;
}

void readCalendar(Reader& reader, icalcomponent* calendar, QuilletCalendarNameCallback onName) {
    std::vector<icalcomponent*> runaway;
    for (icalcomponent* zone = icalcomponent_get_first_component(calendar, ICAL_VTIMEZONE_COMPONENT); zone != nullptr;
         zone = icalcomponent_get_next_component(calendar, ICAL_VTIMEZONE_COMPONENT)) {
        if (!zoneRulesBounded(reader, zone)) runaway.push_back(zone);
    }
    for (icalcomponent* zone : runaway) {
        icalcomponent_remove_component(calendar, zone);
        icalcomponent_free(zone);
    }
    const Root root{calendar};
    std::optional<std::string> name;
    for (icalproperty* property = icalcomponent_get_first_property(calendar, ICAL_X_PROPERTY); property != nullptr;
         property = icalcomponent_get_next_property(calendar, ICAL_X_PROPERTY)) {
        const char* xname = icalproperty_get_x_name(property);
        if (xname != nullptr && std::string(xname) == "X-WR-CALNAME") {
            name = valueOf(property);
            break;
        }
    }
    if (onName != nullptr) onName(reader.context, orNull(name));

    std::vector<icalcomponent*> events;
    for (icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); event != nullptr;
         event = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        events.push_back(event);
    }
    // Occurrences moved or changed by an override (RECURRENCE-ID) are read from the override instead.
    std::map<std::string, std::set<std::int64_t>> overridden;
    for (icalcomponent* event : events) {
        icalproperty* id = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
        const char* uid = icalcomponent_get_uid(event);
        if (id == nullptr || uid == nullptr) continue;
        const std::int64_t key = timeKey(icalcomponent_get_recurrenceid(event), root, id);
        if (key != INT64_MIN) overridden[uid].insert(key);
    }
    static const std::set<std::int64_t> none;
    for (std::size_t index = 0; index < events.size() && !reader.stopped; ++index) {
        icalcomponent* event = events[index];
        const char* uid = icalcomponent_get_uid(event);
        const bool isOverride = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr;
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
        const void* newline = std::memchr(lines->position, '\n', static_cast<size_t>(lines->end - lines->position));
        lines->lineEnd = newline != nullptr ? static_cast<const char*>(newline) + 1 : lines->end;
    }
    const size_t count = std::min(size - 1, static_cast<size_t>(lines->lineEnd - lines->position));
    std::memcpy(buffer, lines->position, count);
    buffer[count] = '\0';
    lines->position += count;
    return buffer;
}

icalcomponent* parse(const char* data, size_t size) {
    const void* nul = std::memchr(data, '\0', size);
    Lines lines{data, nul != nullptr ? static_cast<const char*>(nul) : data + size};
    icalparser* parser = icalparser_new();
    if (parser == nullptr) return nullptr;
    icalparser_set_gen_data(parser, &lines);
    icalcomponent* parsed = icalparser_parse(parser, &nextLine);
    icalparser_free(parser);
    return parsed;
}

int readText(const char* data, size_t size, int64_t from, int64_t to, size_t maxOccurrences, size_t* ruleSteps,
             int* cut, void* context, QuilletCalendarNameCallback onName,
             QuilletCalendarOccurrenceCallback onOccurrence) {
    icalcomponent* parsed = parse(data, size);
    if (parsed == nullptr) return 0;
    Reader reader{from, to, maxOccurrences, ruleSteps, cut, context, onOccurrence};
    int result = 1;
    switch (icalcomponent_isa(parsed)) {
        case ICAL_VCALENDAR_COMPONENT:
            readCalendar(reader, parsed, onName);
            break;
        case ICAL_XROOT_COMPONENT: {
            bool any = false;
            for (icalcomponent* calendar = icalcomponent_get_first_component(parsed, ICAL_VCALENDAR_COMPONENT);
                 calendar != nullptr && !reader.stopped;
                 calendar = icalcomponent_get_next_component(parsed, ICAL_VCALENDAR_COMPONENT)) {
                readCalendar(reader, calendar, any ? nullptr : onName);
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

const QuilletCalendarBackendV1 table = {QUILLET_CALENDAR_BACKEND_ABI, &readText};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuilletCalendarBackendV1* quillet_calendar_backend_v1(void) {
    return &table;
}
