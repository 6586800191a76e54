#include "Platform/Calendar/DefinedZone.hpp"

#include <algorithm>

#include "Platform/Calendar/CivilDays.hpp"

namespace platform::calendar {

namespace {

// A span of the wall clock that holds a change of every yearly rule that still gives any: 400 days, then
// a whole cycle of the calendar, after which its years repeat.
constexpr std::int64_t nearSpan = 400 * secondsPerDay;
constexpr std::int64_t cycleSpan = (daysPer400Years + 366) * secondsPerDay;
constexpr std::int64_t sinceStart = -1;  // no span: back to the rule's start

}  // namespace

DefinedZone::DefinedZone(std::vector<Observance> observances) : observances_(std::move(observances)) {
    const auto first = std::min_element(
        observances_.begin(), observances_.end(),
        [](const auto& a, const auto& b) { return a.wallStart - a.offsetFrom < b.wallStart - b.offsetFrom; });
    if (first != observances_.end()) offsetBefore_ = first->offsetFrom;
    for (auto& observance : observances_) std::sort(observance.dates.begin(), observance.dates.end());
}

std::optional<DefinedZone> DefinedZone::of(std::vector<Observance> observances) {
    if (observances.empty()) return std::nullopt;
    for (const auto& observance : observances) {
        for (const auto& rule : observance.rules) {
            // An empty range: only whether the rule is one the expander answers.
            std::size_t steps = 1;
            if (expand(rule.rule, observance.wallStart, false, observance.wallStart, observance.wallStart,
                       steps, [](std::int64_t) { return false; }) == Expansion::refused) {
                return std::nullopt;
            }
        }
    }
    return DefinedZone(std::move(observances));
}

std::optional<std::int64_t> DefinedZone::offsetAt(std::int64_t utc, std::size_t& steps) {
    const std::int64_t year = civilFromWall(utc).year;
    auto found = years_.find(year);
    if (found == years_.end()) {
        if (spent_) return std::nullopt;
        auto changes = changesOf(year, steps);
        if (!changes) {
            spent_ = true;  // a zone that ran out once would only spend more steps to run out again
            return std::nullopt;
        }
        found = years_.emplace(year, std::move(*changes)).first;
    }
    const auto& changes = found->second;
    const auto after = std::upper_bound(changes.begin(), changes.end(), utc,
                                        [](std::int64_t at, const Change& change) { return at < change.at; });
    return after == changes.begin() ? offsetBefore_ : std::prev(after)->offset;
}

std::optional<std::vector<DefinedZone::Change>> DefinedZone::changesOf(std::int64_t year,
                                                                       std::size_t& steps) const {
    const std::int64_t first = daysFromCivil(year, 1, 1) * secondsPerDay;
    const std::int64_t next = daysFromCivil(year + 1, 1, 1) * secondsPerDay;
    std::vector<Change> changes;
    std::optional<Change> last;  // the latest before the year
    // A known year before ends with it (years are mostly asked in turn): only the year's own are looked for.
    const auto yearBefore = years_.find(year - 1);
    const bool lastKnown = yearBefore != years_.end();
    if (lastKnown && !yearBefore->second.empty()) last = yearBefore->second.back();
    for (const auto& observance : observances_) {
        // A step for each observance looked at, so that a zone of thousands costs what it reads.
        if (steps == 0) return std::nullopt;
        --steps;
        const auto note = [&](std::int64_t wall) {
            const Change change{wall - observance.offsetFrom, observance.offsetTo};
            if (change.at >= next) return;
            if (change.at >= first) {
                changes.push_back(change);
            } else if (!lastKnown && (!last || change.at >= last->at)) {
                last = change;
            }
        };
        note(observance.wallStart);
        // The year on this observance's wall clock, where its changes are written.
        const std::int64_t wallFirst = first + observance.offsetFrom, wallNext = next + observance.offsetFrom;
        const auto& dates = observance.dates;
        const auto inYear = std::lower_bound(dates.begin(), dates.end(), wallFirst);
        if (inYear != dates.begin() && !lastKnown) note(*std::prev(inYear));
        for (auto date = inYear; date != dates.end() && *date < wallNext; ++date) note(*date);
        for (const auto& rule : observance.rules) {
            // Walls past the rule's end give no change.
            const std::int64_t end =
                rule.until ? std::min(wallNext, *rule.until + observance.offsetFrom + 1) : wallNext;
            const auto run = [&](std::int64_t from, std::int64_t to,
                                 const std::function<bool(std::int64_t)>& keep) {
                return expand(rule.rule, observance.wallStart, false, from, to, steps, keep) ==
                       Expansion::complete;
            };
            // The rule's latest change before the year: near it, else within a cycle of the calendar, else
            // since its start (a counted rule that ended, periods more than a cycle apart). A counted rule
            // is walked from its start whatever the range, so it is looked for from there at once.
            const std::int64_t before = std::min(wallFirst, end);
            std::optional<std::int64_t> latest;
            for (const std::int64_t span : {nearSpan, cycleSpan, sinceStart}) {
                if (lastKnown) break;
                if (rule.rule.count > 0 && span != sinceStart) continue;
                const std::int64_t from =
                    span == sinceStart ? observance.wallStart : std::max(observance.wallStart, before - span);
                if (from >= before) break;
                if (!run(from, before, [&](std::int64_t wall) {
                        latest = wall;
                        return true;
                    })) {
                    return std::nullopt;
                }
                if (latest || from == observance.wallStart) break;
            }
            if (latest) note(*latest);
            if (wallFirst < end && !run(wallFirst, end, [&](std::int64_t wall) {
                    note(wall);
                    return true;
                })) {
                return std::nullopt;
            }
        }
    }
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.at < b.at; });
    if (last) changes.insert(changes.begin(), *last);
    return changes;
}

}  // namespace platform::calendar
