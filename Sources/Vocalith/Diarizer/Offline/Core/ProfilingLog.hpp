#pragma once

#include <string>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// `value` with exactly `decimals` decimals ("%.2f" style).
std::string fixedDecimal(double value, int decimals);

// Writes "[Profiling] " + line + a line feed straight to standard error, outside the logger; a failed
// write is reported through `failureLogger` as a warning.
void emitProfileLog(const std::string& line, const AppLogger& failureLogger);

}  // namespace vocalith
