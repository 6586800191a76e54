#pragma once

namespace vocalith {

// Writing systems a language hint can ask for.
enum class Script { latin, cyrillic, greek };

}  // namespace vocalith
