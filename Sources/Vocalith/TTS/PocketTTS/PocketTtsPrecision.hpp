#pragma once

namespace vocalith {

// Weight precision of the PocketTts model files.
enum class PocketTtsPrecision { fp16, int8 };

}  // namespace vocalith
