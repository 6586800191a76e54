#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The Mimi decoder's audio output and, per streaming state input, the output that feeds it next frame.
struct PocketTtsMimiKeys {
    class DiscoveryError : public Error {
    public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };

        static DiscoveryError unmatchedStateInput(const std::string& name, const platform::ml::Shape& shape) {
            return {Kind::unmatchedStateInput, "PocketTTS Mimi decoder: no output of shape " + platform::ml::describeShape(shape) +
                                                   " for state input '" + name + "'"};
        }
        static DiscoveryError missingAudioOutput() {
            return {Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
        }
        Kind kind() const { return kind_; }

    private:
        DiscoveryError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
        Kind kind_;
    };

    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    std::string audioOutput;
    // In the fixed state order.
    std::vector<StatePair> stateMapping;
    // Every multi-array input but "latent".
    std::map<std::string, platform::ml::Shape> stateShapes;

    // The decoder's state inputs, in the order outputs of equal shape are handed out.
    static const std::vector<std::string>& stateOrder();

    // Throws DiscoveryError.
    static PocketTtsMimiKeys discover(const platform::ml::ModelDescription& model);
};

}  // namespace vocalith
