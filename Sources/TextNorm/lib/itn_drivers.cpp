#include "TextNorm/lib/drivers.hpp"

namespace textnorm {

// SEAM: the spoken-to-written class chain (itn::en::…) is not built yet; until it is, expressions
// come back unchanged. Replace this body with the expression normaliser.
std::string normalize_inner(std::string_view text) { return std::string(text); }

// SEAM: as above, for the sentence driver and its span search.
std::string normalize_sentence_inner(std::string_view text, uint32_t, bool, bool) { return std::string(text); }

}  // namespace textnorm
