#pragma once

#include <string>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// `value` with exactly `decimals` decimals ("%.2f" style).
std::string fixedDecimal(double value, int decimals);

// Writes "[Profiling] " + line + a line feed straight to standard error, outside the logger, when
// profile lines are switched on; a failed write is reported through `failureLogger` as a warning. The
// callers log the same line at debug level, so it is in the system log either way.
void emitProfileLog(const std::string& line, const AppLogger& failureLogger);

// Off unless a program asks for the lines (a verbose or debugging setting): every diarization and long
// transcription would otherwise print them on standard error, which a program's caller reads for its errors.
void setEmitsProfileLog(bool emits);
bool emitsProfileLog();

}  // namespace vocalith
