#pragma once

#include "QuilletEngine/SpeakerReader.hpp"

namespace quillet {

// The Teams client: a call shows one of its call controls, and a talking participant's tile is labelled
// "<name>, …, Speaking".
class TeamsReader final : public ClaimingReader {
public:
    using ClaimingReader::ClaimingReader;

    static const std::set<std::string>& callMarkers();
    static std::optional<std::string> speakingName(const std::string& label);

    std::vector<SpeakerNode> candidates(const std::vector<SpeakerNode>& windows, const std::string& bundleID) const override;
    std::optional<SpeakerScan> scan(const std::vector<SpeakerNode>& candidates, const std::string& bundleID) const override;
};

}  // namespace quillet
