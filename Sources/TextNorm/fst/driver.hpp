#pragma once

// The grammar driver: classify the text into tagged tokens, verbalize each token, join, post-process
// and align the spacing around punctuation with the input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TextNorm/fst/bundled.hpp"
#include "TextNorm/fst/grammar.hpp"

namespace textnorm::fst::driver {

// The most one grammar call reads: the classify lattice grows with the input. Longer texts are read in
// pieces (driver_with.hpp).
inline constexpr std::size_t kMaxInputBytes = 4096;
// Field lists longer than this are tried in their own order only; n fields have n! orders.
inline constexpr std::size_t kMaxPermutedFields = 5;
// Serialisations tried per token at most, nested lists included.
inline constexpr std::size_t kMaxSerialisations = 240;
// Deeper nesting is taken as unreadable classify output.
inline constexpr int kMaxNesting = 32;

struct Field;
// The value of "preserve_order": it only marks that the fields keep their order.
struct OrderMarker {
    bool operator==(const OrderMarker&) const = default;
};
using Val = std::variant<std::string, std::vector<Field>, OrderMarker>;
struct Field {
    std::string key;
    Val value;
    bool operator==(const Field&) const = default;
};

// Reads tagged-token text. String values are kept as written, escapes included, so that serialising
// them again gives back exactly what the classify grammar wrote.
class TagParser {
  public:
    explicit TagParser(std::string_view text);

    std::vector<Field> fields();
    // True when only white space is left.
    bool atEnd();
    // True when the nesting went deeper than kMaxNesting.
    bool tooDeep() const { return tooDeep_; }

  private:
    std::vector<Field> fieldsAt(int depth);
    void skipWhiteSpace();
    bool more() const { return position_ < chars_.size(); }

    std::u32string chars_;
    std::size_t position_ = 0;
    bool tooDeep_ = false;
};

std::vector<std::vector<Field>> perms(const std::vector<Field>& fields);
std::vector<std::string> permute(const std::vector<Field>& fields);
std::string post_process_punct(std::string_view input, std::string_view text);

// Where a sentence ends at a full stop after a word, before the capital of the next sentence: the offsets
// just past those stops (and the brackets and quotes that close them), in increasing order. The grammars
// read some words together with their stop ("p.m.", "Jr.", "Jan."), so each sentence is read on its own
// and keeps its stop. A stop after a number ends none, nor one before a continuing word ("5 p.m.
// Eastern") or an initial ("z. B."); after an abbreviation read inside a phrase only a word that opens
// sentences ends one ("2 Std. Dann", not "2 Std. Verspätung"; "Jr. Then", not "Jr. Day").
std::vector<std::size_t> sentenceEnds(std::string_view text, const bundled::SentenceWords& words);

// `post` and `words` may be null. Always returns a text; the input itself when the classify grammar
// rejects it.
std::string normalize(const Grammar& classify, const Grammar& verbalize, const Grammar* post,
                      std::string_view text, std::string_view separator,
                      const bundled::SentenceWords* words = nullptr);

}  // namespace textnorm::fst::driver
