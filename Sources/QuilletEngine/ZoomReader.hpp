#pragma once

#include "QuilletEngine/SpeakerReader.hpp"

namespace quillet {

// The Zoom client: its meeting windows, and the "Talking: <name>" labels of its interface in the
// languages it ships.
class ZoomReader final : public ClaimingReader {
public:
    using ClaimingReader::ClaimingReader;

    static const std::vector<std::string>& windowTitles();
    static const std::vector<std::string>& talkingPrefixes();
    // A label that starts with a talking prefix (in any case), to the name after it.
    static std::optional<std::string> talkingName(const std::string& text);

    std::vector<SpeakerNode> candidates(const std::vector<SpeakerNode>& windows, const std::string& bundleID) const override;
    std::optional<SpeakerScan> scan(const std::vector<SpeakerNode>& candidates, const std::string& bundleID) const override;
};

}  // namespace quillet
