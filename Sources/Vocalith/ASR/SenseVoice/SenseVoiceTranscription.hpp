#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// A transcription without its tags, the tag names in text order and the language read from them.
struct SenseVoiceTranscription {
    std::string text;
    std::optional<std::string> language;
    std::vector<std::string> tags;
    bool operator==(const SenseVoiceTranscription&) const = default;
};

}  // namespace vocalith
