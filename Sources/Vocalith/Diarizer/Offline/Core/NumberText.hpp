#pragma once

#include <cstdint>
#include <string>

namespace vocalith {

// The shortest decimal text that reads back to the same value, integral values with ".0"
// (2.5 -> "2.5", 0 -> "0.0", NaN -> "nan"); log lines and error texts quote numbers this way.
std::string shortestDecimal(double value);
std::string shortestDecimal(float value);

// Truncation toward zero that saturates instead of invoking undefined behaviour; NaN gives 0.
int64_t truncatedToInt64(double value);

}  // namespace vocalith
