/*
 * Holds the helpers the speaker readers share: the default reader list, the cleaning of a talking
 * label into a participant's name, and two passes over call windows. searchLabels walks the window
 * trees once, collecting names and remembering the elements that carry text. rereadLabels later
 * asks only those remembered elements again. When too many of them fail, it returns none so that a
 * new walk is made.
 */
#include "QuilletEngine/SpeakerReader.hpp"

#include <array>

#include "QuilletEngine/AX.hpp"
#include "QuilletEngine/CallApplications.hpp"
#include "QuilletEngine/MeetReader.hpp"
#include "QuilletEngine/SpeakerText.hpp"
#include "QuilletEngine/TeamsReader.hpp"
#include "QuilletEngine/ZoomReader.hpp"

namespace quillet {

namespace {

// Limits on one search: elements kept for rereading across all windows, and the depth and node
// counts passed to AX::walk for each window.
constexpr std::size_t maxRemembered = 800;
constexpr std::int64_t maxDepth = 40;
constexpr std::int64_t maxNodes = 6000;

}  // namespace

SpeakerReaders defaultReaders() {
    return {std::make_shared<ZoomReader>(std::set<std::string>{CallApplications::zoom}),
            std::make_shared<TeamsReader>(std::set<std::string>{CallApplications::teams}),
            std::make_shared<MeetReader>()};
}

std::optional<std::string> participantName(std::string_view input) {
    std::string label(input);
    // "(host, me)" holds a comma: cut at it, the label would keep "(host".
    if (const auto at = SpeakerText::findIgnoringCase(label, "(host, me)"); at != std::string::npos) {
        label.erase(at, std::string_view("(host, me)").size());
    }
    // " is Speaking" is cut whole: with " Speaking" alone the name would keep the word "is".
    static constexpr std::array<std::string_view, 8> cuts = {
        ",", "\n", " is talking", " is speaking", " is Speaking", " talking", " speaking", " Speaking"};
    // Each cut keeps only the text before its first match, applied in this order: "Bo, Al" becomes
    // "Bo", and "Bo is speaking" is cut whole before " speaking" could leave "Bo is".
    for (const auto cut : cuts) {
        if (const auto at = label.find(cut); at != std::string::npos) label.resize(at);
    }
    // Trimmed, so that " You" after a "Talking:" prefix is the user as well.
    const std::string lower = SpeakerText::trimmed(SpeakerText::lowercased(label));
    // Labels that mark the user give none; the test runs on a lowercased copy, so "(Me)" and "YOU"
    // match as well.
    if (lower.find("(me)") != std::string::npos || lower.find("(you)") != std::string::npos || lower == "you" ||
        lower == "me") {
        return std::nullopt;
    }
    static constexpr std::array<std::string_view, 8> roles = {
        "(me)", "(you)", "(host, me)", "(host)", "(guest)", "(organizer)", "(organiser)", "(presenter)"};
    // Only the first occurrence of each role tag is erased, matched without regard to ASCII case.
    for (const auto role : roles) {
        if (const auto at = SpeakerText::findIgnoringCase(label, role); at != std::string::npos) {
            label.erase(at, role.size());
        }
    }
    // Whitespace runs become single spaces, then spaces, middle dots and hyphens are trimmed from
    // both ends: "- Ana  Lee ·" gives "Ana Lee".
    label = SpeakerText::trimmed(SpeakerText::collapsedWhitespace(label), U"\u00B7-");
    const std::size_t length = SpeakerText::characterCount(label);
    // The length counts user-perceived characters, not bytes, so a single letter or a text over 60
    // characters is not taken for a name.
    if (length < 2 || length > 60) return std::nullopt;
    return label;
}

LabelSearch searchLabels(const std::vector<SpeakerNode>& windows, const std::vector<std::string>& attributes,
                         const LabelRule& rule, const std::function<void(const SpeakerSnapshot&)>& onSnapshot) {
    LabelSearch search;
    for (const auto& window : windows) {
        AX::walk(window, attributes, maxDepth, maxNodes,
                 [&](const SpeakerNode& node, const SpeakerSnapshot& snapshot, std::int64_t) {
                     if (onSnapshot) onSnapshot(snapshot);
                     const auto texts = snapshot.texts();
                     // Only elements with at least one text are remembered, and only the first 800
                     // across all windows; names are still collected from elements visited after
                     // the cap.
                     if (!texts.empty() && search.remembered.size() < maxRemembered) search.remembered.push_back(node);
                     for (const auto& text : texts) {
                         if (auto name = rule(text)) search.names.push_back(std::move(*name));
                     }
                     return true;
                 });
    }
    return search;
}

std::optional<std::vector<std::string>> rereadLabels(const std::vector<SpeakerNode>& remembered, const LabelRule& rule) {
    std::vector<std::string> names;
    std::size_t failures = 0;
    for (const auto& node : remembered) {
        // A reread asks for the text attributes alone, without children, so it costs one request
        // per remembered element.
        const auto snapshot = node.read(AX::textAttributes(), false);
        if (!snapshot) {
            ++failures;
            continue;
        }
        for (const auto& text : snapshot->texts()) {
            if (auto name = rule(text)) names.push_back(std::move(*name));
        }
    }
    // Gives up once failures exceed half: with 10 remembered, 5 failures still return names and 6
    // return none; an empty list returns an empty name list.
    if (remembered.size() < 2 * failures) return std::nullopt;
    return names;
}

}  // namespace quillet
