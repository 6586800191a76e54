#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QuilletEngine/SpeakerNode.hpp"

namespace quillet {

// What a reader found in a call window.
struct SpeakerScan {
    // The names shown as talking, in the order found; may be empty and may repeat.
    std::vector<std::string> names;
    // Reads the names again from the remembered elements; none when they no longer work and a new scan
    // is due.
    std::function<std::optional<std::vector<std::string>>()> refresh;
};

// The rules of one call application: which identifiers it claims, which windows may hold a call and
// how its tree shows who is talking. Readers hold no state between calls.
class SpeakerReader {
public:
    virtual ~SpeakerReader() = default;

    virtual const std::set<std::string>& bundleIDs() const = 0;
    // The windows that may hold a call, in their given order.
    virtual std::vector<SpeakerNode> candidates(const std::vector<SpeakerNode>& windows,
                                                const std::string& bundleID) const = 0;
    // Present when the application is taken to be in a call.
    virtual std::optional<SpeakerScan> scan(const std::vector<SpeakerNode>& candidates,
                                            const std::string& bundleID) const = 0;
};

// A reader whose applications are named when it is made.
class ClaimingReader : public SpeakerReader {
public:
    explicit ClaimingReader(std::set<std::string> bundleIDs) : bundleIDs_(std::move(bundleIDs)) {}
    const std::set<std::string>& bundleIDs() const override { return bundleIDs_; }

private:
    std::set<std::string> bundleIDs_;
};

using SpeakerReaders = std::vector<std::shared_ptr<const SpeakerReader>>;

// Zoom, Teams and Meet, in that order.
SpeakerReaders defaultReaders();

// A label turned into a participant's name, or none (the user, or no plausible name).
std::optional<std::string> participantName(std::string_view label);

// A label rule of a reader: a label to a name, or none.
using LabelRule = std::function<std::optional<std::string>(const std::string&)>;

// Walks each window, remembering up to 800 elements that have texts and collecting the names that
// `rule` finds in their texts. `onSnapshot` sees every visited element's snapshot as well.
struct LabelSearch {
    std::vector<std::string> names;
    std::vector<SpeakerNode> remembered;
};
LabelSearch searchLabels(const std::vector<SpeakerNode>& windows, const std::vector<std::string>& attributes,
                         const LabelRule& rule, const std::function<void(const SpeakerSnapshot&)>& onSnapshot = {});

// Re-reads remembered elements without their children: the names, or none once more than half fail.
std::optional<std::vector<std::string>> rereadLabels(const std::vector<SpeakerNode>& remembered, const LabelRule& rule);

}  // namespace quillet
