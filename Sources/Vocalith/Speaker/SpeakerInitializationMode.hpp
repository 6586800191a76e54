#pragma once

namespace vocalith {

// What loading known speakers does with an id the database already holds.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace vocalith
