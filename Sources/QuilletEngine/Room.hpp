#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuilletEngine/Diarization.hpp"
#include "QuilletEngine/Transcriber.hpp"

namespace quillet {

// Who is who among the voices of the microphone track, and which microphone words are only the call
// heard again through the speakers.
namespace Room {

inline constexpr double minimumOtherVoiceSeconds = 15;
inline constexpr double minimumShareOfMain = 0.1;
inline constexpr double windowWithLag = 0.6;
inline constexpr double windowWithoutLag = 1.2;
inline constexpr int shortestFuzzyKey = 4;
inline constexpr int editLimit = 1;
inline constexpr double neighbourSeconds = 1.5;

using Lag = std::function<std::optional<double>(double)>;

// Microphone speaker -> "me", "R1", "R2", ...; empty when the room pass has no turns.
std::map<std::string, std::string> labels(const Diarization::Pass& room, const std::vector<Diarization::Turn>& call);
// The microphone words that are not echo of `heard`, in their order.
std::vector<Word> withoutEcho(const std::vector<Word>& words, const std::vector<Word>& heard, const Lag& lag);
// Over user-perceived characters; exact up to `limit`, and `limit` + 1 for anything farther.
int editDistance(const std::string& a, const std::string& b, int limit);
// Lower-cased letters, marks and digits of the text.
std::string key(const std::string& text);

}  // namespace Room

}  // namespace quillet
