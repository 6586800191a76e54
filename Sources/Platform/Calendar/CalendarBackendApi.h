/* The C boundary between platform::calendar and its libical backend library. Both sides include this
   header; nothing of libical crosses it. libical is loaded with the first calendar read. */
#ifndef QUILLET_CALENDAR_BACKEND_API_H
#define QUILLET_CALENDAR_BACKEND_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLET_CALENDAR_BACKEND_FILE "libquillet_calendar_backend.so"
#define QUILLET_CALENDAR_BACKEND_SYMBOL "quillet_calendar_backend_v1"
#define QUILLET_CALENDAR_BACKEND_ABI 3

/* What `read` returns. */
#define QUILLET_CALENDAR_READ_OK 1
#define QUILLET_CALENDAR_READ_NOT_CALENDAR 0
/* Files that would take the reader beyond its bounds; nothing of them is read. */
#define QUILLET_CALENDAR_READ_TOO_DEEP 2 /* components nested too deep */
#define QUILLET_CALENDAR_READ_TOO_MANY 3 /* more values than a file is read with */

/* Texts are UTF-8 as the file holds them, NULL when the property or parameter is absent, and valid only
   during the callback. Parameters are passed raw (upper case as written); the caller interprets them. */
typedef struct QuilletCalendarAttendeeV1 {
    const char* address;  /* the property's value, a URI such as "mailto:a@b.org" */
    const char* name;     /* CN */
    const char* partstat; /* PARTSTAT */
    const char* role;     /* ROLE */
    const char* cutype;   /* CUTYPE */
} QuilletCalendarAttendeeV1;

typedef struct QuilletCalendarOccurrenceV1 {
    const char* uid;
    size_t componentIndex; /* the event's position among the file's events, for a local identifier */
    const char* summary;
    const char* location;
    const char* description;
    const char* url;
    const char* organizer; /* the ORGANIZER property's value */
    int hasStart;
    int64_t start; /* seconds since 1970-01-01 UTC */
    int64_t end;
    int allDay;
    const QuilletCalendarAttendeeV1* attendees;
    size_t attendeeCount;
} QuilletCalendarOccurrenceV1;

typedef void (*QuilletCalendarNameCallback)(void* context, const char* name);
/* Return 0 to stop the read early. */
typedef int (*QuilletCalendarOccurrenceCallback)(void* context,
                                                 const QuilletCalendarOccurrenceV1* occurrence);

typedef struct QuilletCalendarBackendV1 {
    uint32_t abi;
    /* Parses one iCalendar text. Calls `onName` once with the calendar's display name (NULL when it has
       none), then `onOccurrence` for each occurrence of each event, recurrences expanded, whose time span
       overlaps [from, to), at most `maxOccurrences` in all. Each step of a recurrence rule's expansion,
       and each RDATE or EXDATE value, takes one from `*ruleSteps`; once none are left, rules expand no
       further. Sets `*cut` to 1 when a limit (steps, occurrences, values) ended a rule's expansion or the
       read before `to`, or when an event or a rule was left out because it cannot be placed in time or
       read (an unknown zone, a date that does not exist, a rule out of range, an instant outside the
       years 1 to 9999), and leaves it otherwise. Returns one of QUILLET_CALENDAR_READ_*. */
    int (*read)(const char* text, size_t size, int64_t from, int64_t to, size_t maxOccurrences,
                size_t* ruleSteps, int* cut, void* context, QuilletCalendarNameCallback onName,
                QuilletCalendarOccurrenceCallback onOccurrence);
} QuilletCalendarBackendV1;

const QuilletCalendarBackendV1* quillet_calendar_backend_v1(void);

#ifdef __cplusplus
}
#endif

#endif
