/*
 * Reads time zones from TZif zone files and answers the offset from UTC at any instant. fromFile
 * walks the file's headers and data with Fields, keeps the listed transitions with the offset each
 * one starts, picks the offset that holds before the first, and parses the footer TZ string into a
 * Rule through TzText. offsetAt answers from the transitions, and from the last one on it hands
 * the question to the Rule when there is one. named checks a name as a plain relative path, reads
 * its file under databaseFolder and passes the bytes to fromFile. changeDay turns a Rule change
 * into a day number for a given year.
 */
#include "Platform/Calendar/ZoneInfo.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Platform/Calendar/CivilDays.hpp"

namespace platform::calendar {

namespace {

namespace fs = std::filesystem;

// Files larger than this, 1,048,576 bytes, are refused before any byte is read.
constexpr std::uintmax_t maxZoneFileBytes = 1u << 20;

// Big-endian fields of a zone file, read within its bounds.
class Fields {
  public:
    explicit Fields(std::string_view data) : data_(data) {}
    // Compares against what remains, so `bytes + position_` is never summed and cannot overflow.
    // It needs position_ <= size, which holds as long as every skip and read was checked with has
    // first.
    bool has(std::size_t bytes) const { return bytes <= data_.size() - position_; }
    std::size_t position() const { return position_; }
    void skip(std::size_t bytes) { position_ += bytes; }
    // Reads with no bounds check, so callers check has beforehand. For example, the two bytes FF
    // FE read as 0xFFFE, whose top bit is set, so the value is sign-extended to -2.
    std::int64_t number(std::size_t bytes) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            value = value << 8 | static_cast<unsigned char>(data_[position_ + i]);
        position_ += bytes;
        // Two's complement of the field's width.
        if (bytes < 8 && (value >> (8 * bytes - 1)) != 0) value |= ~std::uint64_t{0} << (8 * bytes);
        return static_cast<std::int64_t>(value);
    }
    // The unread tail, used to check the second header's magic and to find the footer.
    std::string_view rest() const { return data_.substr(position_); }

  private:
    std::string_view data_;
    std::size_t position_ = 0;
};

// The parts of a POSIX TZ string, read left to right.
class TzText {
  public:
    explicit TzText(std::string_view text) : text_(text) {}
    bool atEnd() const { return position_ == text_.size(); }
    bool take(char c) {
        if (atEnd() || text_[position_] != c) return false;
        ++position_;
        return true;
    }
    // Returns '\0' at the end, so callers can compare with it without calling atEnd first.
    char peek() const { return atEnd() ? '\0' : text_[position_]; }

    // A zone abbreviation: three or more letters, or <...> of letters, digits and signs.
    bool name() {
        // In the angle-bracket form the brackets are not counted: "<+05>" has length 3 and passes,
        // and "<>" fails.
        std::size_t length = 0;
        if (take('<')) {
            while (!atEnd() && text_[position_] != '>') {
                const char c = text_[position_];
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') return false;
                ++position_;
                ++length;
            }
            return take('>') && length >= 3;
        }
        // Letters only, so the name stops where the offset begins: "EST5" reads "EST" and leaves
        // "5".
        while (!atEnd() && std::isalpha(static_cast<unsigned char>(text_[position_]))) {
            ++position_;
            ++length;
        }
        return length >= 3;
    }
    // Takes at most four digits, so the value stays under 10000 and cannot overflow. Given
    // "12345", it reads 1234 and leaves "5". It fails when there is no digit or when the value
    // exceeds `most`.
    bool number(int most, int& value) {
        value = 0;
        int digits = 0;
        while (!atEnd() && text_[position_] >= '0' && text_[position_] <= '9' && digits < 4) {
            value = value * 10 + (text_[position_++] - '0');
            ++digits;
        }
        return digits > 0 && value <= most;
    }
    // [+|-]hh[:mm[:ss]] in seconds; hours up to `mostHours`.
    bool duration(int mostHours, std::int64_t& seconds) {
        const bool negative = take('-');
        if (!negative) take('+');
        int hours = 0, minutes = 0, secs = 0;
        if (!number(mostHours, hours)) return false;
        // Minutes and seconds are optional, but a ':' followed by no digits fails. For example,
        // "5:30" gives 19800.
        if (take(':') && (!number(59, minutes) || (take(':') && !number(59, secs)))) return false;
        seconds = (negative ? -1 : 1) * (hours * 3600 + minutes * 60 + secs);
        return true;
    }
    // Reads the three forms Mm.w.d, Jn and n. Without a "/time" part the change falls at 7200,
    // which is 02:00.
    bool change(ZoneInfo::Rule::Change& change) {
        using Kind = ZoneInfo::Rule::Change::Kind;
        if (take('M')) {
            change.kind = Kind::monthWeekDay;
            if (!number(12, change.month) || change.month < 1 || !take('.') || !number(5, change.week) ||
                change.week < 1 || !take('.') || !number(6, change.weekday)) {
                return false;
            }
        } else if (take('J')) {
            change.kind = Kind::julianNoLeap;
            if (!number(365, change.day) || change.day < 1) return false;
        } else {
            change.kind = Kind::dayOfYear;
            // The bare form counts from 0 and includes 29 February, so it accepts 0 to 365.
            if (!number(365, change.day)) return false;
        }
        change.time = 7200;
        // Zone files may give times from -167 to 167 hours.
        return !take('/') || duration(167, change.time);
    }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
};

// The day (since 1970-01-01) of a change in `year`.
std::int64_t changeDay(const ZoneInfo::Rule::Change& change, std::int64_t year) {
    using Kind = ZoneInfo::Rule::Change::Kind;
    const std::int64_t newYear = daysFromCivil(year, 1, 1);
    const bool leap = daysFromCivil(year + 1, 1, 1) - newYear == 366;
    switch (change.kind) {
        case Kind::julianNoLeap:
            // Jn never counts 29 February, so J60 is always 1 March. In a leap year one day is
            // added: for 2024, J60 gives new year plus 60, which is 1 March, not 29 February.
            return newYear + change.day - 1 + (leap && change.day >= 60 ? 1 : 0);
        case Kind::dayOfYear:
            // Zero-based, so n = 0 is 1 January.
            return newYear + change.day;
        case Kind::monthWeekDay:
            break;
    }
    const auto month = static_cast<unsigned>(change.month);
    const std::int64_t first = daysFromCivil(year, month, 1);
    const int firstWeekday = weekdayOf(first) % 7;  // from 0 for Sunday
    // Finds the wanted weekday on or after the 1st, then moves week − 1 weeks on. For M3.2.0 in
    // 2024, 1 March is a Friday (5), so (0 − 5 + 7) % 7 = 2 gives 3 March, and one more week gives
    // 10 March.
    std::int64_t day = first + (change.weekday - firstWeekday + 7) % 7 + (change.week - 1) * 7;
    while (day >= first + daysInMonth(year, month)) day -= 7;  // week 5: the last such weekday
    return day;
}

}  // namespace

std::optional<ZoneInfo::Rule> ZoneInfo::Rule::parse(std::string_view text) {
    TzText tz(text);
    Rule rule;
    std::int64_t west = 0;
    // A POSIX offset counts hours west of UTC. "EST5" gives west = 18000, so standardOffset is
    // −18000.
    if (!tz.name() || !tz.duration(24, west)) return std::nullopt;
    rule.standardOffset = -west;
    // With no summer name the rule has standard time only, and daylightOffset stays empty.
    if (tz.atEnd()) return rule;
    if (!tz.name()) return std::nullopt;
    // Unless an offset follows, summer time is one hour ahead of standard time.
    rule.daylightOffset = rule.standardOffset + 3600;
    if (!tz.atEnd() && tz.peek() != ',') {
        if (!tz.duration(24, west)) return std::nullopt;
        rule.daylightOffset = -west;
    }
    if (tz.atEnd()) {
        // The C library's default for a summer time without dates.
        rule.start = {Change::Kind::monthWeekDay, 3, 2, 0, 0, 7200};
        rule.end = {Change::Kind::monthWeekDay, 11, 1, 0, 0, 7200};
        return rule;
    }
    // Both changes are required and nothing may follow them; any trailing text rejects the whole
    // rule.
    if (!tz.take(',') || !tz.change(rule.start) || !tz.take(',') || !tz.change(rule.end) || !tz.atEnd()) {
        return std::nullopt;
    }
    return rule;
}

std::int64_t ZoneInfo::Rule::offsetAt(std::int64_t utc) const {
    if (!daylightOffset) return standardOffset;
    // The changes of the year around it: one's rule can put a change in the year before or after.
    const std::int64_t year = civilFromWall(utc + standardOffset).year;
    std::array<std::pair<std::int64_t, bool>, 6> changes{};
    std::size_t n = 0;
    for (std::int64_t y = year - 1; y <= year + 1; ++y) {
        // Each change is given in local wall time of the clock it ends, so a start subtracts the
        // standard offset and an end subtracts the summer offset. For EST5EDT, a start at 02:00
        // local becomes 7200 + 18000, which is 07:00 UTC.
        changes[n++] = {changeDay(start, y) * secondsPerDay + start.time - standardOffset, true};
        changes[n++] = {changeDay(end, y) * secondsPerDay + end.time - *daylightOffset, false};
    }
    // At one instant an end and a start (summer time all year) leave summer time on.
    std::sort(changes.begin(), changes.end());
    // The last change at or before `utc` decides. Before all six, the answer is standard time.
    // Southern zones, whose start falls after their end in the year, come out right the same way.
    bool summer = false;
    for (const auto& [at, startsSummer] : changes) {
        if (at > utc) break;
        summer = startsSummer;
    }
    return summer ? *daylightOffset : standardOffset;
}

std::optional<ZoneInfo> ZoneInfo::fromFile(std::string_view data) {
    Fields fields(data);
    // 44 bytes make one header: the magic, a version byte, 15 reserved bytes and six 4-byte
    // counts.
    if (!fields.has(44) || data.substr(0, 4) != "TZif") return std::nullopt;
    const char version = data[4];
    // Counts of UT/local indicators, standard/wall indicators, leap seconds, transitions, types, characters.
    const auto counts = [&](std::array<std::int64_t, 6>& out) {
        if (!fields.has(44) || fields.rest().substr(0, 4) != "TZif") return false;
        fields.skip(20);
        for (auto& count : out) count = fields.number(4);
        // There must be 1 to 256 types, since a transition names its type in one byte. Keeping
        // every count under 2^20 also keeps the byte sums below from overflowing.
        return out[4] >= 1 && out[4] <= 256 &&
               std::all_of(out.begin(), out.end(), [](std::int64_t c) { return c >= 0 && c < (1 << 20); });
    };
    std::array<std::int64_t, 6> c{};
    if (!counts(c)) return std::nullopt;
    std::size_t timeBytes = 4;
    if (version >= '2') {
        // Skip the first block (32-bit times) for the second (64-bit) and its footer.
        const auto firstBlock = static_cast<std::size_t>(c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0]);
        if (!fields.has(firstBlock)) return std::nullopt;
        fields.skip(firstBlock);
        if (!counts(c)) return std::nullopt;
        timeBytes = 8;
    }
    const auto [utLocal, standardWall, leaps, times, types, characters] = c;
    // The whole data block is checked once here, so the reads below need no checks of their own.
    const auto block = static_cast<std::size_t>(times * (timeBytes + 1) + types * 6 + characters +
                                                leaps * (timeBytes + 4) + standardWall + utLocal);
    if (!fields.has(block)) return std::nullopt;
    ZoneInfo zone;
    for (std::int64_t i = 0; i < times; ++i) {
        zone.transitions_.push_back(fields.number(timeBytes));
        // Transitions must strictly increase, because offsetAt searches them with upper_bound.
        if (i > 0 && zone.transitions_[i] <= zone.transitions_[i - 1]) return std::nullopt;
    }
    std::vector<std::int64_t> indices;
    for (std::int64_t i = 0; i < times; ++i) {
        // The mask undoes the sign extension of a one-byte read, so index bytes run from 0 to 255.
        indices.push_back(fields.number(1) & 0xff);
        if (indices.back() >= types) return std::nullopt;
    }
    std::vector<std::int32_t> offsets;
    std::vector<bool> summer;
    for (std::int64_t i = 0; i < types; ++i) {
        const std::int64_t offset = fields.number(4);
        // Any type whose offset lies beyond ±26 hours rejects the file.
        if (offset < -26 * 3600 || offset > 26 * 3600) return std::nullopt;
        offsets.push_back(static_cast<std::int32_t>(offset));
        // The summer flag byte is read, then the abbreviation index is skipped.
        summer.push_back(fields.number(1) != 0);
        fields.skip(1);
    }
    for (const std::int64_t index : indices)
        zone.offsetAfter_.push_back(offsets[static_cast<std::size_t>(index)]);
    // Before the first change: the first type that is not summer time, as the C library reads it.
    const auto standard = std::find(summer.begin(), summer.end(), false);
    zone.initialOffset_ =
        offsets[standard == summer.end() ? 0 : static_cast<std::size_t>(standard - summer.begin())];
    // Skips the abbreviation characters, the leap seconds and the indicators, which lands on the
    // footer.
    fields.skip(block - static_cast<std::size_t>(times * (timeBytes + 1) + types * 6));
    if (version >= '2') {
        const std::string_view footer = fields.rest();
        // The footer is a newline, the TZ string and a newline. An empty string, or one that does
        // not parse, leaves rule_ empty while the zone is still returned.
        if (footer.size() >= 2 && footer[0] == '\n') {
            const auto end = footer.find('\n', 1);
            if (end != std::string_view::npos && end > 1) zone.rule_ = Rule::parse(footer.substr(1, end - 1));
        }
    }
    return zone;
}

std::filesystem::path ZoneInfo::databaseFolder() {
    // TZDIR counts only as an absolute path; an empty or relative value falls back to the system
    // folder.
    if (const char* dir = std::getenv("TZDIR"); dir != nullptr && *dir == '/') return dir;
    return "/usr/share/zoneinfo";
}

std::optional<ZoneInfo> ZoneInfo::named(std::string_view name) {
    // A name from a calendar file: a relative path of plain parts, never one that leaves the folder.
    if (name.empty() || name.size() > 255 || name.front() == '/') return std::nullopt;
    std::size_t partStart = 0;
    // Runs one index past the end so that the last part is checked like the others.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            const std::string_view part = name.substr(partStart, i - partStart);
            // Empty parts reject "a//b" and a trailing slash.
            if (part.empty() || part == "." || part == "..") return std::nullopt;
            partStart = i + 1;
            continue;
        }
        const char c = name[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '+' && c != '.') {
            return std::nullopt;
        }
    }
    const fs::path path = databaseFolder() / std::string(name);
    std::error_code error;
    // The error_code overloads report through `error` instead of throwing; a missing file reads as
    // not regular.
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    const auto size = fs::file_size(path, error);
    if (error || size > maxZoneFileBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string data(static_cast<std::size_t>(size), '\0');
    // A short read fails the whole lookup.
    if (!in.read(data.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return fromFile(data);
}

std::int64_t ZoneInfo::offsetAt(std::int64_t utc) const {
    // With no transitions, or at an instant before the first, the offset is the one chosen before
    // any change.
    if (transitions_.empty() || utc < transitions_.front()) return initialOffset_;
    // From the last transition on, the footer rule decides when there is one; otherwise the last
    // listed offset holds.
    if (utc >= transitions_.back() && rule_) return rule_->offsetAt(utc);
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), utc);
    // upper_bound points at the first transition after `utc`, and the one before it is the latest
    // transition at or before `utc`; the index is at least 1 since `utc` >= front. With
    // transitions {100, 200} and utc = 150, `after` is index 1, so offsetAfter_[0] is used.
    return offsetAfter_[static_cast<std::size_t>(after - transitions_.begin()) - 1];
}

}  // namespace platform::calendar
