#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Platform/Calendar/Recurrence.hpp"

namespace platform::calendar {

// A time zone as a calendar file defines it (VTIMEZONE): observances, each of which sets the clocks from
// one offset to another at its start and again at each date its rules and extra dates give. The changes
// of a year are found with the recurrence expander, which goes straight to that year: a zone defined
// from 1601, as invitations' zones are, costs as little in 2026 as in 1602.
class DefinedZone {
  public:
    struct Observance {
        struct Rule {
            RecurrenceRule rule;
            std::optional<std::int64_t> until;  // the last instant (UTC) a change may fall on
        };
        std::int64_t wallStart = 0;   // the first change, on the wall clock of the offset before it
        std::int64_t offsetFrom = 0;  // seconds east of UTC before each change
        std::int64_t offsetTo = 0;    // and after it
        std::vector<Rule> rules;
        std::vector<std::int64_t> dates;  // further changes (RDATE), on the same wall clock
    };

    // None when an observance holds a rule the expander does not answer.
    static std::optional<DefinedZone> of(std::vector<Observance> observances);

    // Seconds east of UTC at the instant `utc`; before the first change, the offset it changes from.
    // Each year's changes are found once, for steps of `steps`; none once they have run out, then or
    // before.
    std::optional<std::int64_t> offsetAt(std::int64_t utc, std::size_t& steps);

  private:
    struct Change {
        std::int64_t at = 0;
        std::int64_t offset = 0;
    };

    explicit DefinedZone(std::vector<Observance> observances);
    // The last change before the year, then the year's own, in order.
    std::optional<std::vector<Change>> changesOf(std::int64_t year, std::size_t& steps) const;

    std::vector<Observance> observances_;
    std::int64_t offsetBefore_ = 0;
    std::map<std::int64_t, std::vector<Change>> years_;
    bool spent_ = false;
};

}  // namespace platform::calendar
