#pragma once

#include <cstdint>

#include "QuilletEngine/RecorderEvents.hpp"
#include "QuilletEngine/SpeechTracker.hpp"
#include "QuilletEngine/TrackWriter.hpp"

namespace quillet {

// One tick of a recording's level meter, every 100 ms on the session's queue: each track's level is
// the root mean square of the captured samples written since the previous tick (padding excluded).
namespace Meter {

// Reads and resets the track's meter sums.
float takeLevel(TrackWriter& writer);

// Updates both trackers and prints the tick's lines: "mic-speech" for a closed microphone interval,
// then "levels".
template <class Print>
void tick(TrackWriter& mic, TrackWriter& system, SpeechTracker& micSpeech, SpeechTracker& systemSpeech,
          std::int64_t atMs, Print&& print) {
    const float micLevel = takeLevel(mic);
    const float systemLevel = takeLevel(system);
    if (const auto closed = micSpeech.update(micLevel, atMs)) print(MicSpeechEvent{*closed});
    systemSpeech.update(systemLevel, atMs);
    print(LevelsEvent{micLevel, systemLevel, micSpeech.inSpeech(), systemSpeech.inSpeech()});
}

}  // namespace Meter

}  // namespace quillet
