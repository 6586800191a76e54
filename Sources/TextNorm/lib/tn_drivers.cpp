#include "TextNorm/lib/drivers.hpp"

namespace textnorm {

// SEAM: the written-to-spoken class chain (tn::en::…) is not built yet; until it is, expressions come
// back unchanged. Replace this body with the class chain.
std::string tn_normalize(std::string_view text) { return std::string(text); }

// SEAM: as above, for the sentence driver and its span search.
std::string tn_normalize_sentence_with_max_span(std::string_view text, uint32_t) { return std::string(text); }

}  // namespace textnorm
