#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TextNorm/lib/c_interface.h"
#include "TextNorm/lib/drivers.hpp"

namespace {

std::string throughC(char* (*function)(const char*), const std::string& input) {
    char* out = function(input.c_str());
    if (out == nullptr) return "<null>";
    std::string text(out);
    nemo_free_string(out);
    return text;
}

TEST(WrittenExpression, OneClassReadsTheWholeTrimmedText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  42  ", "forty two"}, {"hello", "hello"}, {"  hello  ", "hello"}, {"$5.25", "five dollars twenty five cents"},
        {"21st", "twenty first"}, {"Dr.", "doctor"}, {"3/4", "three quarters"},
        // The word class reads tokens inside sentences only.
        {"AT&T", "AT&T"},
    };
    for (const auto& [input, spoken] : cases) EXPECT_EQ(throughC(nemo_tn_normalize, input), spoken) << input;
    EXPECT_EQ(nemo_tn_normalize(nullptr), nullptr);
}

TEST(WrittenSentence, SpansAreReplacedAndTheRestRejoined) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"It costs $5.50 today", "It costs five dollars fifty cents today"},
        {"  Dr. Smith  saw 3 patients ", "doctor Smith saw three patients"},
        {"We met on the 21st, right?", "We met on the twenty first, right?"},
        {"AT&T bought 1,234 shares", "AT and T bought one thousand two hundred and thirty four shares"},
        {"He said ``hi''", "He said \"hi''"},
        {"", ""},
    };
    for (const auto& [input, spoken] : cases) EXPECT_EQ(throughC(nemo_tn_normalize_sentence, input), spoken) << input;
}

TEST(WrittenSentence, EveryClassInItsPlaceInASentence) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"The meeting is on January 5, 2024 at 3:30 pm.", "The meeting is on january fifth, twenty twenty four at three thirty PM."},
        {"Send it to 123 Main St, Springfield, IL 62704 by Friday",
         "Send it to one twenty three Main Street, Springfield, Illinois six two seven zero four by Friday"},
        {"Mail info@example.com or call (555) 123-4567",
         "Mail info at example dot com or call five five five, one two three, four five six seven"},
        {"Chapter IV covers the 1990s, and 2+2=4", "Chapter four covers the nineteen nineties, and two plus two equals four"},
        {"It weighs 5 kg and costs $5-$10", "It weighs five kilograms and costs five dollars to ten dollars"},
        {"Model A100 beats model B2", "Model A one hundred beats model B2"},
        {"We drove 60 km/h from Washington DC", "We drove sixty kilometers per hour from Washington DC"},
    };
    for (const auto& [input, spoken] : cases) EXPECT_EQ(throughC(nemo_tn_normalize_sentence, input), spoken) << input;
}

TEST(WrittenSentence, SentencePunctuationIsNotReadAsADecimalPoint) {
    // Before, "$7." read as an amount with an empty fraction and the full stop vanished.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"The price was $7.", "The price was seven dollars."},
        {"The price was $7. Then it rose.", "The price was seven dollars. Then it rose."},
        {"We sold 12.", "We sold twelve."},
        {"Pi is 3.14.", "Pi is three point one four."},
        {"Bring pens, paper etc.", "Bring pens, paper et cetera."},
        {"It is in the U.S.", "It is in the US."},
    };
    for (const auto& [input, spoken] : cases) EXPECT_EQ(throughC(nemo_tn_normalize_sentence, input), spoken) << input;
}

TEST(WrittenSentence, MaximumSpanBelowTwoTriesSingleTokens) {
    // "1 1/2" is one fraction only when a span may hold both tokens.
    EXPECT_EQ(textnorm::tn_normalize_sentence_with_max_span("add 1 1/2 cups", 16), "add one and a half cups");
    for (const uint32_t span : {0u, 1u})
        EXPECT_EQ(textnorm::tn_normalize_sentence_with_max_span("add 1 1/2 cups", span), "add one one half cups");
}

}  // namespace
