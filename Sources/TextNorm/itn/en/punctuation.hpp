#pragma once

// The name of a punctuation mark said alone: "question mark" → "?".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::itn::en::punctuation {

std::optional<std::string> parse(std::string_view text);
// Every name the class reads, in lower case: "period", "comma", "question mark", ...
std::vector<std::string_view> names();

}  // namespace textnorm::itn::en::punctuation
