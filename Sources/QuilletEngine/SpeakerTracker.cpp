/*
 * Decides, on each tick, whether to reread the remembered speaker elements of the application
 * holding the call or to search the claimed running applications afresh. Each call returns the
 * delay before the next tick. tick tries the cheap refresh until nextScan_. scan takes the first
 * application whose reader finds a call and sets the timing fields. publish passes names on only
 * when they change.
 */
#include "QuilletEngine/SpeakerTracker.hpp"

#include <algorithm>
#include <cmath>

namespace quillet {

namespace {

// How long the cheap refresh is trusted after a successful scan: 20 times the scan, within bounds.
double trustedFor(double scanSeconds) {
    // Example: a 0.1 s scan is trusted for 2 s, a 0.01 s scan for the 0.6 s floor, and a 1 s scan
    // is capped at 15 s.
    const double span = 20 * scanSeconds;
    if (!(span >= 0.6)) return 0.6;  // also when not a number
    return std::min(span, 15.0);
}

}  // namespace

SpeakerTracker::SpeakerTracker(SpeakerReaders readers, World world, OnChange onChange)
    : readers_(std::move(readers)), world_(std::move(world)), onChange_(std::move(onChange)) {}

double SpeakerTracker::pollDelay(double at) const { return at - lastChange_ < 10 ? 0.3 : 0.6; }

double SpeakerTracker::tick() {
    const double t = world_.now();
    if (meeting_ && t < nextScan_) {
        if (auto names = meeting_->refresh()) {
            publish(meeting_->app.id, std::move(*names), t);
            return pollDelay(t);
        }
        // A refresh that finds nothing still waits for earliestScan_, four scan durations after
        // the last find, before paying for another full search.
        if (t < earliestScan_) return earliestScan_ - t;
    }
    return scan(t);
}

double SpeakerTracker::scan(double startedAt) {
    auto apps = world_.running();
    const bool hadMeeting = meeting_.has_value();
    if (meeting_) {
        const auto known = std::find_if(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.pid == meeting_->app.pid; });
        // Moves the remembered application to the front, the others keeping their order, so the
        // call's own application is searched first.
        if (known != apps.end()) std::rotate(apps.begin(), known, known + 1);
    }
    bool anyPrepared = false;
    for (const auto& app : apps) {
        const auto reader = std::find_if(readers_.begin(), readers_.end(),
                                         [&](const auto& r) { return r && r->bundleIDs().contains(app.id); });
        if (reader == readers_.end()) continue;
        const auto candidates = (*reader)->candidates(world_.windows(app), app.id);
        if (candidates.empty()) continue;
        const bool prepared = world_.prepare(app);
        auto result = (*reader)->scan(candidates, app.id);
        if (!result) {
            anyPrepared = anyPrepared || prepared;
            continue;
        }
        const double found = world_.now();
        const double took = found - startedAt;
        meeting_ = Meeting{app, std::move(result->refresh)};
        nextScan_ = found + trustedFor(took);
        earliestScan_ = found + 4 * took;
        publish(app.id, std::move(result->names), found);
        return pollDelay(found);
    }
    meeting_.reset();
    // A tree just switched on, or a call that just vanished, is looked for again in 1 s; otherwise
    // idle searching backs off, so a 0.5 s scan waits 10 s.
    if (anyPrepared || hadMeeting) return 1;
    const double span = 20 * (world_.now() - startedAt);
    return span > 5 ? span : 5;  // also when not a number
}

void SpeakerTracker::publish(const std::string& app, std::vector<std::string> names, double at) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (last_ && last_->app == app && last_->names == names) return;
    last_ = Published{app, names};
    lastChange_ = at;
    onChange_(app, names);
}

}  // namespace quillet
