/*
 * Holds one compile-time voice name; the class cannot be instantiated.
 */
#pragma once

namespace vocalith {

class TtsConstants {
public:
    TtsConstants() = delete;
    static constexpr const char* recommendedVoice = "af_heart";
};

}  // namespace vocalith
