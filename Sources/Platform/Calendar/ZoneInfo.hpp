#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::calendar {

// A time zone of the system's zone database: its changes as the zone file lists them, and for later times
// the zone's own rule (the POSIX TZ string at the end of the file), so that a zone whose listed changes end
// in 2037 still changes its clocks after.
class ZoneInfo {
  public:
    // The zone `name` ("Europe/Berlin") of the database folder: $TZDIR when set, else the system's. None
    // when the name is not a zone there (or not a plain relative name) or its file is damaged.
    static std::optional<ZoneInfo> named(std::string_view name);
    static std::filesystem::path databaseFolder();
    // A zone from the contents of a zone file (TZif, any version).
    static std::optional<ZoneInfo> fromFile(std::string_view data);

    // Seconds east of UTC at the instant `utc` (seconds since 1970-01-01 UTC).
    std::int64_t offsetAt(std::int64_t utc) const;

    // A POSIX TZ rule: standard time, and summer time from one day and time of the year to another.
    struct Rule {
        struct Change {
            enum class Kind { monthWeekDay, julianNoLeap, dayOfYear } kind = Kind::monthWeekDay;
            int month = 0, week = 0, weekday = 0;  // the weekday from 0 for Sunday; week 5 is the last
            int day = 0;                           // of the year: 1-365 without 29 February, or 0-365
            std::int64_t time = 7200;              // seconds after midnight local time; may be negative
        };
        std::int64_t standardOffset = 0;  // seconds east of UTC
        std::optional<std::int64_t> daylightOffset;
        Change start, end;

        static std::optional<Rule> parse(std::string_view text);
        std::int64_t offsetAt(std::int64_t utc) const;
    };

  private:
    std::vector<std::int64_t> transitions_;
    std::vector<std::int32_t> offsetAfter_;  // the offset from each transition on
    std::int32_t initialOffset_ = 0;
    std::optional<Rule> rule_;
};

}  // namespace platform::calendar
