/*
 * Recognises a Teams call by the DOM identifier of one of its call controls, and reads speakers
 * from labels with a "Speaking" piece after the name. scan finds both in one label search. It
 * hands back a refresh that rereads only the remembered labels, without checking the call controls
 * again.
 */
#include "QuilletEngine/TeamsReader.hpp"

#include "QuilletEngine/AX.hpp"
#include "QuilletEngine/SpeakerText.hpp"

namespace quillet {

const std::set<std::string>& TeamsReader::callMarkers() {
    static const std::set<std::string> markers = {"call-duration-custom", "roster-button", "callingButtons-showMoreBtn"};
    return markers;
}

std::optional<std::string> TeamsReader::speakingName(const std::string& label) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Splits on commas, skipping empty pieces and trimming spaces and tabs. "Host, Muted,
    // Speaking" gives three pieces and participantName("Host"); an empty label gives none.
    while (start <= label.size()) {
        const auto comma = label.find(',', start);
        const auto end = comma == std::string::npos ? label.size() : comma;
        if (end > start) pieces.push_back(SpeakerText::trimmedBlanks(std::string_view(label).substr(start, end - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (SpeakerText::lowercased(pieces[i]) == "speaking") return participantName(pieces[0]);
    }
    return std::nullopt;
}

std::vector<SpeakerNode> TeamsReader::candidates(const std::vector<SpeakerNode>& windows, const std::string&) const {
    return windows;
}

std::optional<SpeakerScan> TeamsReader::scan(const std::vector<SpeakerNode>& candidates, const std::string&) const {
    std::vector<std::string> attributes = AX::textAttributes();
    attributes.push_back("AXDOMIdentifier");
    bool inCall = false;
    auto search = searchLabels(candidates, attributes, &TeamsReader::speakingName, [&](const SpeakerSnapshot& snapshot) {
        const auto id = snapshot.string("AXDOMIdentifier");
        inCall = inCall || (id && callMarkers().contains(*id));
    });
    // Without a call control anywhere, labels that say Speaking are not taken as a call.
    if (!inCall) return std::nullopt;
    auto remembered = std::move(search.remembered);
    return SpeakerScan{std::move(search.names),
                       [remembered] { return rereadLabels(remembered, &TeamsReader::speakingName); }};
}

}  // namespace quillet
