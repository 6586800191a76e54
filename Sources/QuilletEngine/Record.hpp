#pragma once

#include "QuilletEngine/Args.hpp"

namespace quillet {

// "record": records a meeting into "--out-dir" until "stop", the end of standard input or a signal
// that would end the process (SIGTERM, SIGINT and the like).
void record(const Args& args);

// "mic-monitor": prints the applications recording from an input whenever the list changes, until
// "stop" or the end of standard input.
void micMonitor();

}  // namespace quillet
