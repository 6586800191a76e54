#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Vocalith/Diarizer/DiarizerSegment.hpp"

namespace vocalith {

// One speaker slot's track of segments. Every operation takes the speaker's own lock, so a speaker may be
// read from any thread while the timeline that owns it keeps filling it.
class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    DiarizerSpeaker(std::string id, std::int64_t index, std::optional<std::string> name = std::nullopt);
    // A fresh id; name, slot and both lists from the snapshot.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    virtual ~DiarizerSpeaker() = default;
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const std::string& id() const { return id_; }
    virtual std::optional<std::string> name() const;
    virtual void setName(std::optional<std::string> name);
    virtual std::int64_t index() const;
    virtual void setIndex(std::int64_t index);

    virtual std::vector<DiarizerSegment> finalizedSegments() const;
    virtual void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    virtual std::vector<DiarizerSegment> tentativeSegments() const;
    virtual void setTentativeSegments(std::vector<DiarizerSegment> segments);

    // The name when there is one, else "Speaker <index>".
    virtual std::string description() const;
    virtual bool hasSegments() const;
    virtual std::size_t segmentCount() const;
    virtual std::size_t finalizedSegmentCount() const;
    virtual std::size_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    virtual std::optional<DiarizerSegment> lastSegment() const;
    virtual float speechDuration() const;
    virtual float finalizedSpeechDuration() const;
    virtual float tentativeSpeechDuration() const;
    virtual std::int64_t numSpeechFrames() const;
    virtual std::int64_t numFinalizedSpeechFrames() const;
    virtual std::int64_t numTentativeSpeechFrames() const;

    virtual void rename(std::optional<std::string> name);
    virtual void reassign(std::int64_t toSlot);
    // Tentative segments move to the end of the finalized list unchanged (their flag included).
    virtual void finalize();
    virtual void reset();
    virtual void rollback(const Snapshot& snapshot, bool keepingName);
    virtual Snapshot takeSnapshot() const;
    virtual void clearTentative(bool keepingCapacity);
    virtual void appendTentative(const DiarizerSegment& segment);
    virtual void appendFinalized(const DiarizerSegment& segment);
    // Into the list its isFinalized flag names.
    virtual void append(const DiarizerSegment& segment);
    virtual std::optional<DiarizerSegment> popLastTentative();
    virtual std::optional<DiarizerSegment> popLastFinalized();
    virtual std::optional<DiarizerSegment> popLast(bool fromFinalized);
    virtual std::optional<DiarizerSegment> popLast();
    // Removes the segment lastSegment() names when the predicate holds; an exception of the predicate
    // passes through with nothing removed.
    virtual std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    mutable std::mutex lock_;
    std::string id_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalizedSegments_;
    std::vector<DiarizerSegment> tentativeSegments_;
};

}  // namespace vocalith
