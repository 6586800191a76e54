/*
 * Binds each language to its bundled grammars, loaded lazily by stored name, and to a normalize
 * function that runs them through the shared driver with that language's separator and sentence
 * words. German, Spanish, French, Japanese and Chinese use classify and verbalize grammars;
 * English and Hindi also pass a post-processing grammar.
 */
#include "TextNorm/fst/languages.hpp"

#include "TextNorm/fst/driver.hpp"

namespace textnorm::fst {
namespace {

std::string run(const LazyGrammar& classify, const LazyGrammar& verbalize, const LazyGrammar* post,
                std::string_view text, std::string_view separator, std::string_view code) {
    // get() loads a grammar on first use, so a language's first normalize call pays for loading
    // its grammars and later calls reuse them.
    const Grammar& c = classify.get();
    const Grammar& v = verbalize.get();
    // A null post gives the driver no post-processing grammar.
    const Grammar* p = post ? &post->get() : nullptr;
    return driver::normalize(c, v, p, text, separator, bundled::sentenceWords(code));
}

}  // namespace

namespace de {
LazyGrammar CLASSIFY{"de_classify.fst"};
LazyGrammar VERBALIZE{"de_verbalize.fst"};
std::string normalize(std::string_view text) {
    return run(CLASSIFY, VERBALIZE, nullptr, text, " ", "de");
}
}  // namespace de

namespace en {
LazyGrammar CLASSIFY{"en_classify.fst"};
LazyGrammar VERBALIZE{"en_verbalize.fst"};
LazyGrammar POST{"en_postprocess.fst"};
std::string normalize(std::string_view text) {
    return run(CLASSIFY, VERBALIZE, &POST, text, " ", "en");
}
}  // namespace en

namespace es {
LazyGrammar CLASSIFY{"es_classify.fst"};
LazyGrammar VERBALIZE{"es_verbalize.fst"};
std::string normalize(std::string_view text) {
    return run(CLASSIFY, VERBALIZE, nullptr, text, " ", "es");
}
}  // namespace es

namespace fr {
LazyGrammar CLASSIFY{"fr_classify.fst"};
LazyGrammar VERBALIZE{"fr_verbalize.fst"};
std::string normalize(std::string_view text) {
    return run(CLASSIFY, VERBALIZE, nullptr, text, " ", "fr");
}
}  // namespace fr

namespace hi {
LazyGrammar CLASSIFY{"hi_classify.fst"};
LazyGrammar VERBALIZE{"hi_verbalize.fst"};
LazyGrammar POST{"hi_postprocess.fst"};
std::string normalize(std::string_view text) {
    return run(CLASSIFY, VERBALIZE, &POST, text, " ", "hi");
}
}  // namespace hi

namespace ja {
LazyGrammar CLASSIFY{"ja_classify.fst"};
LazyGrammar VERBALIZE{"ja_verbalize.fst"};
std::string normalize(std::string_view text) {
    // Japanese and Chinese pass an empty separator where the other languages pass a space.
    return run(CLASSIFY, VERBALIZE, nullptr, text, "", "ja");
}
}  // namespace ja

namespace zh {
LazyGrammar CLASSIFY{"zh_classify.fst"};
LazyGrammar VERBALIZE{"zh_verbalize.fst"};
std::string normalize(std::string_view text) {
    return run(CLASSIFY, VERBALIZE, nullptr, text, "", "zh");
}
}  // namespace zh

}  // namespace textnorm::fst
