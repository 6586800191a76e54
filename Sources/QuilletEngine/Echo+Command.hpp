#pragma once

#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/EchoResult.hpp"

namespace quillet {

// The echo command: "--mic" with the call's echo ("--system") taken out, written as a WAV file to
// "--out". Each option is looked at only once the track before it has been decoded.
EchoResult cleanMic(const Args& args);

}  // namespace quillet
