#pragma once

// The grammar normaliser of each language: its grammars and the function that runs them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "TextNorm/fst/lazy_grammar.hpp"

namespace textnorm::fst {

namespace de {
extern LazyGrammar CLASSIFY;
extern LazyGrammar VERBALIZE;
std::string normalize(std::string_view text);
}  // namespace de

namespace en {
extern LazyGrammar CLASSIFY;
extern LazyGrammar VERBALIZE;
extern LazyGrammar POST;
std::string normalize(std::string_view text);
}  // namespace en

namespace es {
extern LazyGrammar CLASSIFY;
extern LazyGrammar VERBALIZE;
std::string normalize(std::string_view text);
}  // namespace es

namespace fr {
extern LazyGrammar CLASSIFY;
extern LazyGrammar VERBALIZE;
std::string normalize(std::string_view text);
}  // namespace fr

namespace hi {
extern LazyGrammar CLASSIFY;
extern LazyGrammar VERBALIZE;
extern LazyGrammar POST;
std::string normalize(std::string_view text);
}  // namespace hi

namespace ja {
extern LazyGrammar CLASSIFY;
extern LazyGrammar VERBALIZE;
std::string normalize(std::string_view text);
}  // namespace ja

namespace zh {
extern LazyGrammar CLASSIFY;
extern LazyGrammar VERBALIZE;
std::string normalize(std::string_view text);
}  // namespace zh

}  // namespace textnorm::fst
