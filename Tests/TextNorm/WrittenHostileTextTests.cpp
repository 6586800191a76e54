/*
 * Drives the two normalize functions of the C interface with input meant to strain them. The
 * inputs are long repeated tokens timed in thread processor time, ill-formed UTF-8, megabyte-size
 * text, and random joins of pieces at class edges. Every call goes through call, which copies a
 * non-null reply into a std::string and frees it with nemo_free_string before the test looks at
 * it. A null return becomes a Reply with null set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "Support/ProcessorClock.hpp"
#include "TextNorm/lib/c_interface.h"
#include "TextNorm/lib/text.hpp"

namespace {

// Starts as null, so the empty Reply that call returns stands for a null pointer.
struct Reply {
    bool null = true;
    std::string text;
};

Reply call(char* (*function)(const char*), const std::string& input) {
    char* out = function(input.c_str());
    if (out == nullptr) return {};
    // The text is copied out before the string is freed, and out is not touched afterwards.
    Reply reply{false, out};
    nemo_free_string(out);
    return reply;
}

// Takes the difference of two threadProcessorSeconds readings around one call and hands the reply
// back through reply.
double secondsFor(char* (*function)(const char*), const std::string& input, Reply& reply) {
    const auto start = quillet::test::threadProcessorSeconds();
    reply = call(function, input);
    return quillet::test::threadProcessorSeconds() - start;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    // Reserving the full size avoids repeated regrowth while a million-piece input is built.
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(WrittenHostileText, LongTokensTakeLinearTime) {
    // Each of these took quadratic time in one class: about half a minute at these sizes, where a linear
    // reading takes under a second, up to two instrumented (the bound leaves room for a busy machine).
    struct Case {
        const char* what;
        std::string input;
        std::string spokenStart;
    };
    // Each case checks only the start of the reading, which shows that the intended class read the
    // token without spelling out megabyte outputs.
    const std::vector<Case> cases = {
        {"spaced slashes of a fraction", "1" + repeated(" /", 1000000), "1 /"},
        {"slashes with spaces after", "1" + repeated("/ ", 1000000), "1/ "},
        {"an e-mail label of dictionary words", repeated("pro", 40000) + "@example.com", "pro pro pro"},
        {"a web address label of dictionary words", "www." + repeated("help", 30000) + "x.com",
         "WWW dot helphelp"},
    };
    for (const Case& c : cases) {
        Reply reply;
        const double seconds = secondsFor(nemo_tn_normalize, c.input, reply);
        EXPECT_LT(seconds, 10.0) << c.what;
        ASSERT_FALSE(reply.null) << c.what;
        EXPECT_EQ(reply.text.substr(0, c.spokenStart.size()), c.spokenStart) << c.what;
    }
}

TEST(WrittenHostileText, InvalidUtf8AndHugeInputsThroughTheCInterface) {
    // Each input holds bytes that are not valid UTF-8 beside text a class would read. Both
    // functions must return null rather than a reading.
    for (const std::string bad : {"caf\xC3 $5", "\xC0\xAF 5 km", "\xED\xA0\x80 1990s", "5\xFF"}) {
        EXPECT_TRUE(call(nemo_tn_normalize, bad).null);
        EXPECT_TRUE(call(nemo_tn_normalize_sentence, bad).null);
    }
    // A megabyte of digits is one code, read digit by digit; a long sentence keeps every part.
    const Reply digits = call(nemo_tn_normalize_sentence, std::string(1000000, '7'));
    ASSERT_FALSE(digits.null);
    // Each '7' reads as "seven" plus a space, six bytes, except the last with no trailing space:
    // 1000000 × 6 − 1 bytes.
    EXPECT_EQ(digits.text.size(), 1000000 * 6 - 1);
    const Reply sentences = call(nemo_tn_normalize_sentence, repeated("I paid $5 on 5 Jan 2024. ", 2000));
    ASSERT_FALSE(sentences.null);
    std::string expected = repeated("I paid five dollars on the fifth of january twenty twenty four. ", 2000);
    // Removes the final space, since the expected reading ends at the last period.
    expected.pop_back();
    EXPECT_EQ(sentences.text, expected);
}

TEST(WrittenHostileText, RandomFragmentsGiveValidText) {
    // Pieces that sit on the edges of the classes; under the sanitizers this walks their bounds checks.
    const std::vector<std::string> pieces = {
        "$",       "US$",
        "\u20AC",  "\u00A3",
        ".",       ",",
        "-",       "/",
        ":",       "=",
        "+",       "x",
        "X",       "@",
        "'",       "`",
        "s",       "th",
        "st",      "Q",
        "q",       "am",
        "p.m.",    "est",
        "AD",      "b.c.",
        " ",       "  ",
        "\t",      "0",
        "00",      "1",
        "9",       "12",
        "999",     "1000",
        "2024",    "99999999999999999999999",
        "1,000",   "Dr",
        "St",      "Chapter",
        "Volume",  "IV",
        "xiv",     "MCM",
        "km",      "sq ft",
        "%",       "\u00B0C",
        "m\u00B2", "Jan",
        "the",     "mid",
        "www",     "com",
        "uk",      "nvidia",
        "e.g.",    "\u00E9",
        "\u2122",  "N",
        "IL",      "#",
        "&",       "and/or",
        "(",       ")",
    };
    // A fixed seed makes the 3000 rounds identical on every run, so a failing input printed in the
    // message can be reproduced.
    std::mt19937 random(20240105);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 24);
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        // Each input joins 1 to 24 pieces, so pieces meet in orders that no single class table
        // lists.
        for (int i = length(random); i > 0; --i) input += pieces[pick(random)];
        for (char* (*function)(const char*) : {nemo_tn_normalize, nemo_tn_normalize_sentence}) {
            const Reply reply = call(function, input);
            // ASSERT ends the test at the first null, so the input printed is the one that failed.
            ASSERT_FALSE(reply.null) << input;
            EXPECT_TRUE(textnorm::text::isValidUtf8(reply.text)) << input;
        }
    }
}

}  // namespace
