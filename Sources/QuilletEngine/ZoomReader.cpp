/*
 * Finds Zoom meeting windows and reads who is talking from their accessibility labels.
 * `candidates` keeps the windows whose identifier is the main meeting window's or whose lowered
 * title starts with a known meeting title. `scan` searches those windows' text attributes for
 * labels that begin with a talking prefix. It returns the names found, together with a closure
 * that rereads only the labels this search remembered.
 */
#include "QuilletEngine/ZoomReader.hpp"

#include "QuilletEngine/AX.hpp"
#include "QuilletEngine/SpeakerText.hpp"

namespace quillet {

const std::vector<std::string>& ZoomReader::windowTitles() {
    static const std::vector<std::string> titles = {"zoom meeting", "zoom workplace", "in a zoom meeting",
                                                    "in einem zoom meeting"};
    return titles;
}

const std::vector<std::string>& ZoomReader::talkingPrefixes() {
    static const std::vector<std::string> prefixes = {
        "talking:", "hablando:", "la parole est à:", "conversazione:", "aan het spreken:", "sprechen:",
        "spricht:", "berbicara:", "mówi:", "falando:", "pratar:"};
    return prefixes;
}

// Example: "TALKING: Ana" matches "talking:" in lower case, so 8 characters are dropped from the
// original text and " Ana" goes to participantName.
std::optional<std::string> ZoomReader::talkingName(const std::string& text) {
    const std::string lower = SpeakerText::lowercased(text);
    for (const auto& prefix : talkingPrefixes()) {
        if (!lower.starts_with(prefix)) continue;
        // Cut from the text itself: lower case may change its length.
        return participantName(SpeakerText::dropFirst(text, SpeakerText::characterCount(prefix)));
    }
    return std::nullopt;
}

std::vector<SpeakerNode> ZoomReader::candidates(const std::vector<SpeakerNode>& windows, const std::string&) const {
    std::vector<SpeakerNode> out;
    for (const auto& window : windows) {
        // Only the identifier and the title are read; a window whose attributes cannot be read is
        // skipped.
        const auto snapshot = window.read({"AXIdentifier", "AXTitle"}, false);
        if (!snapshot) continue;
        const std::string title = SpeakerText::lowercased(snapshot->string("AXTitle").value_or(""));
        bool candidate = snapshot->string("AXIdentifier") == "zm.meeting.window.main";
        for (const auto& prefix : windowTitles()) candidate = candidate || title.starts_with(prefix);
        if (candidate) out.push_back(window);
    }
    return out;
}

std::optional<SpeakerScan> ZoomReader::scan(const std::vector<SpeakerNode>& candidates, const std::string&) const {
    // A meeting window is a call, whether or not anyone is shown talking.
    auto search = searchLabels(candidates, AX::textAttributes(), &ZoomReader::talkingName);
    // The remembered labels are moved into the closure, so a later reread goes over only those
    // labels.
    auto remembered = std::move(search.remembered);
    return SpeakerScan{std::move(search.names),
                       [remembered] { return rereadLabels(remembered, &ZoomReader::talkingName); }};
}

}  // namespace quillet
