/*
 * Checks text normalization through the C interface. It covers a whole input read as a single
 * class, and sentences in which spans are replaced and the rest rejoined. throughC calls a C
 * function, copies the string it returns and releases it; the last test calls the C++ driver
 * directly so it can set the maximum span.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TextNorm/lib/c_interface.h"
#include "TextNorm/lib/drivers.hpp"

namespace {

// Runs one C normalizer and returns its output as a string, or "<null>" when it returns no string,
// so a null result shows up in a failed comparison. The text is copied before nemo_free_string
// releases the buffer, and the pointer is not touched after that call.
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
    // nemo_tn_normalize trims the input and reads it with a single class; text no class reads,
    // such as "hello", comes back unchanged.
    for (const auto& [input, spoken] : cases) EXPECT_EQ(throughC(nemo_tn_normalize, input), spoken) << input;
    // A null input gives a null result, not an empty string.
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
    // Runs of spaces collapse to single spaces, as in the second case, and an empty sentence stays
    // empty. In the last case the opening double backtick becomes a quote mark, while the closing
    // apostrophes are left as written.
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
    // Each sentence mixes several classes: a date and a time, an address with state and postcode,
    // an email and a phone number, a roman numeral, a decade and an equation, a measure and a
    // money range, and a rate. "A100" reads its number, while "B2" stays as written.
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
    // A full stop after a number or amount stays as sentence punctuation. In "3.14." the first
    // point is a decimal point and the last one ends the sentence.
    for (const auto& [input, spoken] : cases) EXPECT_EQ(throughC(nemo_tn_normalize_sentence, input), spoken) << input;
}

TEST(WrittenSentence, ClassesLeaveClauseCommasAndSentenceBreaksInPlace) {
    // Before, numbers read a clause comma as a thousands separator and dropped it, and an abbreviation
    // took the full stop of a sentence that went on.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"In 2020, we grew.", "In twenty twenty, we grew."},
        {"It was $7, not $8.", "It was seven dollars, not eight dollars."},
        {"I have 1, 2, 3 apples", "I have one, two, three apples"},
        {"On January 5, 2024, we met", "On january fifth, twenty twenty four, we met"},
        {"Pay 1,000, not 2,000", "Pay one thousand, not two thousand"},
        {"Meet at 7 a.m. Then go.", "Meet at seven AM. Then go."},
        {"I work at Acme Inc. We make things.", "I work at Acme incorporated. We make things."},
        // A capital after a title or initials is a name, not a new sentence.
        {"Ask Dr. Who and Smith vs. Jones", "Ask doctor Who and Smith versus Jones"},
        {"The U.S. Army left", "The US Army left"},
        {"Smith Jr. left", "Smith junior left"},
        {"Growth was high. % of users grew.", "Growth was high. percent of users grew."},
    };
    // A comma followed by a space ends the number before it, so "1, 2, 3" reads as three numbers,
    // while "1,000" with no space reads as one thousand.
    for (const auto& [input, spoken] : cases) EXPECT_EQ(throughC(nemo_tn_normalize_sentence, input), spoken) << input;
}

TEST(WrittenSentence, AnArticleBeforeADateIsNotSaidTwice) {
    // Dates and quarters say "the" themselves; before, "in the 3Q2024 results" read "in the the third quarter".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"In the 4Q2025 results we grew", "In the fourth quarter of twenty twenty five results we grew"},
        {"The 5 January 2024 was cold", "The fifth of january twenty twenty four was cold"},
        {"in the 13/05/2024 session", "in the thirteenth of may twenty twenty four session"},
        {"On the 5 January 2024 we met", "On the fifth of january twenty twenty four we met"},
        {"Bathe 1Q 24", "Bathe the first quarter of twenty four"},
        {"Results for 3Q2024", "Results for the third quarter of twenty twenty four"},
    };
    // "Bathe" ends in "the" but is not an article, so the quarter still says "the" itself.
    for (const auto& [input, spoken] : cases) EXPECT_EQ(throughC(nemo_tn_normalize_sentence, input), spoken) << input;
}

TEST(WrittenSentence, MaximumSpanBelowTwoTriesSingleTokens) {
    // "1 1/2" is one fraction only when a span may hold both tokens.
    EXPECT_EQ(textnorm::tn_normalize_sentence_with_max_span("add 1 1/2 cups", 16), "add one and a half cups");
    for (const uint32_t span : {0u, 1u})
        EXPECT_EQ(textnorm::tn_normalize_sentence_with_max_span("add 1 1/2 cups", span), "add one one half cups");
}

}  // namespace
