/*
 * Implements the calendar command. run parses "--from" and "--to" as ISO 8601 instants and asks
 * for access when told to. With full access, it converts each store event through event(), logs
 * the reader's warnings and sorts stably by start. event() maps participants to attendees,
 * skipping rooms and resources, decoding mailto addresses and marking organizer and self. It
 * builds an external id from the iCal uid or the item identifier plus the start, and picks a join
 * link through joinLink. The writers emit each optional field only when it is set.
 */
#include "QuilletEngine/AppleCalendar.hpp"

#include <algorithm>
#include <chrono>

#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/ISO8601DateFormatter.hpp"
#include "QuilletEngine/LinkDetector.hpp"
#include "TextNorm/lib/utf8.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace quillet {

namespace {

namespace cal = platform::calendar;

constexpr std::string_view rangeMessage = "--from and --to must be ISO 8601 instants, from before to";
constexpr std::size_t descriptionCharacters = 8000;

// ASCII letters only; every other byte, including UTF-8 sequences, is copied unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Returns -1 for anything that is not a hexadecimal digit, which the caller treats as malformed.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// None for a malformed escape or for bytes that do not decode to UTF-8 text.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A '%' needs two more characters after it; "a%4" therefore gives none.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "%40" becomes '@', and the two digits are skipped.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // The whole decoded result must be well-formed UTF-8; a lone "%FF" decodes to a byte that
    // fails here.
    for (std::size_t i = 0; i < out.size();) {
        bool wellFormed = true;
        i = textnorm::text::scanUtf8Sequence(out, i, wellFormed);
        if (!wellFormed) return std::nullopt;
    }
    return out;
}

// Delegated, completed and in-process all count as accepted; any status not named here becomes
// "needs_action".
std::string response(cal::ParticipantStatus status) {
    switch (status) {
        case cal::ParticipantStatus::accepted:
        case cal::ParticipantStatus::delegated:
        case cal::ParticipantStatus::completed:
        case cal::ParticipantStatus::inProcess:
            return "accepted";
        case cal::ParticipantStatus::declined:
            return "declined";
        case cal::ParticipantStatus::tentative:
            return "tentative";
        default:
            return "needs_action";
    }
}

// Matches a host exactly or as a subdomain: "us.zoom.us" matches, while "notzoom.us" does not,
// because the character before the entry must be a dot and at least one character must precede
// that dot.
bool isMeetingHost(std::string_view host) {
    const std::string lowered = lower(host);
    for (std::string_view entry : AppleCalendar::meetingHosts) {
        if (lowered == entry) return true;
        if (lowered.size() > entry.size() + 1 && lowered.ends_with(entry) &&
            lowered[lowered.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// A value that does not parse as ISO 8601 raises the same usage error as a backwards range.
std::int64_t instant(const Args& args, const std::string& option) {
    const std::string text = args.required(option);
    const auto seconds = ISO8601DateFormatter::date(text);
    if (!seconds) throw EngineError::usage(std::string(rangeMessage));
    return *seconds;
}

// Any status other than these two is reported as "denied".
std::string accessWord(cal::AuthorizationStatus status) {
    switch (status) {
        case cal::AuthorizationStatus::notDetermined:
            return "not_asked";
        case cal::AuthorizationStatus::fullAccess:
            return "allowed";
        default:
            return "denied";
    }
}

}  // namespace

const std::array<std::string_view, 8> AppleCalendar::meetingHosts = {
    "zoom.us",   "meet.google.com", "teams.microsoft.com", "teams.live.com",
    "webex.com", "whereby.com",     "meet.jit.si",         "around.co"};

void AppleCalendar::Attendee::writeJson(JsonWriter& json) const {
    json.beginObject();
    if (name) json.field("name", *name);
    if (email) json.field("email", *email);
    json.field("response", response).field("organizer", organizer).field("self", self).endObject();
}

void AppleCalendar::Event::writeJson(JsonWriter& json) const {
    json.beginObject().field("externalId", externalId);
    if (icalUid) json.field("icalUid", *icalUid);
    json.field("title", title).field("startsAt", startsAt).field("endsAt", endsAt).field("allDay", allDay);
    if (conferenceUrl) json.field("conferenceUrl", *conferenceUrl);
    json.key("attendees").beginArray();
    for (const auto& attendee : attendees) attendee.writeJson(json);
    json.endArray();
    if (calendarId) json.field("calendarId", *calendarId);
    if (calendarName) json.field("calendarName", *calendarName);
    if (calendarType) json.field("calendarType", *calendarType);
    if (description) json.field("description", *description);
    json.endObject();
}

void AppleCalendar::Result::writeJson(JsonWriter& json) const {
    json.beginObject().field("access", access).key("events").beginArray();
    for (const auto& event : events) event.writeJson(json);
    json.endArray();
    // Written only when true, so complete results keep their shape.
    if (truncated) json.field("truncated", true);
    json.endObject();
}

AppleCalendar::Result AppleCalendar::run(const Args& args) {
    return run(args, cal::EventStore(cal::EventStore::defaultFolder()));
}

AppleCalendar::Result AppleCalendar::run(const Args& args, const cal::EventStore& store) {
    // "--from" is read and checked before "--to" is looked at.
    const std::int64_t from = instant(args, "--from");
    const std::int64_t to = instant(args, "--to");
    // Equal instants are rejected too; the range must not be empty.
    if (from >= to) throw EngineError::usage(std::string(rangeMessage));

    cal::AuthorizationStatus status = store.authorizationStatus();
    // Access is requested only when it has never been decided and "--request" was given; the
    // status is then read again.
    if (status == cal::AuthorizationStatus::notDetermined && args.flag("--request")) {
        store.requestFullAccess();
        status = store.authorizationStatus();
    }
    Result result{accessWord(status), {}};
    // Without full access, the result carries only the access word and no events.
    if (status != cal::AuthorizationStatus::fullAccess) return result;

    // Unix seconds, used by event() in place of a missing start.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    bool truncated = false;
    std::vector<std::string> warnings;
    for (const cal::Event& source : store.events(from, to, &truncated, &warnings)) {
        result.events.push_back(event(source, now));
    }
    // Built once and reused by every run.
    static const vocalith::AppLogger log("AppleCalendar");
    for (const std::string& warning : warnings) log.warning(warning);
    result.truncated = truncated;
    // Sorted by the formatted start strings; the stable sort keeps the store's order for equal
    // starts.
    std::stable_sort(result.events.begin(), result.events.end(),
                     [](const Event& a, const Event& b) { return a.startsAt < b.startsAt; });
    return result;
}

AppleCalendar::Event AppleCalendar::event(const cal::Event& from, std::int64_t now) {
    Event event;
    std::optional<std::string> organizerKey;
    // Lowercased so the organizer's URL matches participants' URLs regardless of case.
    if (from.organizer && from.organizer->url) organizerKey = lower(*from.organizer->url);

    for (const cal::Participant& participant : from.attendees) {
        if (participant.type == cal::ParticipantType::room ||
            participant.type == cal::ParticipantType::resource)
            continue;
        Attendee attendee;
        attendee.name = participant.name;
        // The "mailto:" prefix is checked case-insensitively, and substr(7) drops those seven
        // characters; an address that fails decoding leaves the email unset.
        if (participant.url && lower(*participant.url).starts_with("mailto:")) {
            attendee.email = percentDecoded(std::string_view(*participant.url).substr(7));
        }
        attendee.response = response(participant.status);
        // A participant is the organizer when its URL equals the organizer's, ignoring case, or
        // when its role is chair.
        attendee.organizer = (organizerKey && participant.url && lower(*participant.url) == *organizerKey) ||
                             participant.role == cal::ParticipantRole::chair;
        attendee.self = participant.isCurrentUser;
        event.attendees.push_back(std::move(attendee));
    }

    const std::int64_t start = from.startDate.value_or(now);
    // A missing end takes the start, which may itself be `now`.
    const std::int64_t end = from.endDate.value_or(start);
    // An empty external identifier is treated as absent.
    if (from.calendarItemExternalIdentifier && !from.calendarItemExternalIdentifier->empty()) {
        event.icalUid = from.calendarItemExternalIdentifier;
    }
    // For example, uid "abc" with start 100 gives "abc@100", so separate occurrences sharing a uid
    // still get distinct ids.
    event.externalId = event.icalUid.value_or(from.calendarItemIdentifier) + "@" + std::to_string(start);
    event.title = from.title.value_or("");
    event.startsAt = ISO8601DateFormatter::string(start);
    event.endsAt = ISO8601DateFormatter::string(end);
    event.allDay = from.isAllDay;
    event.conferenceUrl = joinLink(from.url, from.location, from.notes);
    if (from.calendar) {
        event.calendarId = from.calendar->identifier;
        event.calendarName = from.calendar->title;
        event.calendarType = from.calendar->type == cal::CalendarType::subscription ? "subscription"
                             : from.calendar->type == cal::CalendarType::birthday   ? "birthday"
                                                                                    : "other";
    }
    if (from.notes && !from.notes->empty()) {
        // Notes are cut to their first 8000 characters by StringUtils::leadingCharacters.
        event.description = vocalith::StringUtils::leadingCharacters(*from.notes, descriptionCharacters);
    }
    return event;
}

std::optional<std::string> AppleCalendar::joinLink(const std::optional<std::string>& url,
                                                   const std::optional<std::string>& location,
                                                   const std::optional<std::string>& notes) {
    if (url) {
        const auto colon = url->find(':');
        const std::string scheme = colon == std::string::npos ? "" : lower(url->substr(0, colon));
        if (scheme == "https" || scheme == "http") return url;
    }
    // Location is searched before notes, and the first link whose host is a meeting host wins;
    // links to other hosts are passed over.
    for (const auto* text : {&location, &notes}) {
        if (!*text) continue;
        for (const auto& match : LinkDetector::matches(**text)) {
            if (match.host && isMeetingHost(*match.host)) return match.url;
        }
    }
    return std::nullopt;
}

}  // namespace quillet
