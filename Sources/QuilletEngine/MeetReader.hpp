#pragma once

#include "QuilletEngine/SpeakerReader.hpp"

namespace quillet {

// Meeting pages in a browser: participant tiles are found by the page's class names, and a tile that
// shows the talking marker names its participant.
class MeetReader final : public SpeakerReader {
public:
    struct Tile {
        std::optional<std::string> name;
        bool speaking = false;
        // Every element of the tile with a non-empty class list, in walk order.
        std::vector<SpeakerNode> classed;
    };

    static Tile tile(const SpeakerNode& element);
    static std::optional<std::vector<std::string>> refresh(const std::vector<Tile>& tiles);

    const std::set<std::string>& bundleIDs() const override;
    std::vector<SpeakerNode> candidates(const std::vector<SpeakerNode>& windows, const std::string& bundleID) const override;
    std::optional<SpeakerScan> scan(const std::vector<SpeakerNode>& candidates, const std::string& bundleID) const override;
};

}  // namespace quillet
