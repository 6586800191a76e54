/*
 * Pins the context-biasing defaults: the rescorer's similarity floor by vocabulary size, and how
 * the integer, number and boolean readers treat the values of their environment variables. Each
 * case sets its variable through ScopedEnv.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

using namespace vocalith;
using quillet::test::ScopedEnv;

TEST(ContextBiasingConstants, SimilarityFloorRisesWithVocabularySize) {
    // The floor is 0.50 up to 10 terms, 0.55 from 11 to 100 and 0.60 from 101, while cbw stays at
    // 4.5 throughout.
    const std::pair<int64_t, float> cases[] = {{0, 0.50f}, {10, 0.50f}, {11, 0.55f}, {100, 0.55f}, {101, 0.60f}};
    for (const auto& [size, floor] : cases) {
        const auto config = ContextBiasingConstants::rescorerConfig(size);
        EXPECT_FLOAT_EQ(config.minSimilarity, floor) << size;
        EXPECT_FLOAT_EQ(config.cbw, 4.5f) << size;
    }
}

TEST(ContextBiasingConstants, IntegerReaderAcceptsOnlySignedDigits) {
    // Only an optional sign followed by digits is read. Decimals, blanks, surrounding spaces, a
    // lone sign, hex and a value past the int64 range all fall back to 1, as does an unset
    // variable.
    const std::pair<std::optional<std::string>, int64_t> cases[] = {
        {"+2", 2}, {"-7", -7}, {"2.0", 1}, {"", 1}, {"2 ", 1}, {" 2", 1}, {"+", 1}, {"0x10", 1},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 1},
        {std::nullopt, 1}};
    for (const auto& [value, expected] : cases) {
        ScopedEnv env("VOCALITH_CBW_TAPER_PIVOT", value);
        EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), expected) << value.value_or("<unset>");
    }
}

TEST(ContextBiasingConstants, NumberReaderReadsCLocaleNumbersInFull) {
    // Hex floats and exponents are read. Spaces on either side, an empty value, a comma decimal or
    // a word fall back to 2.0.
    const std::pair<std::string, float> cases[] = {
        {"1.5", 1.5f}, {"0x1p-1", 0.5f}, {"2e-1", 0.2f}, {" 1.5", 2.0f}, {"1.5 ", 2.0f}, {"", 2.0f}, {"1,5", 2.0f},
        {"abc", 2.0f}};
    for (const auto& [value, expected] : cases) {
        ScopedEnv env("VOCALITH_CBW_TAPER_EXP", value);
        EXPECT_FLOAT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperExponent(), expected) << value;
    }
    // Infinity is returned as read, with no finiteness check.
    ScopedEnv infinite("VOCALITH_SPOTTER_MIN_SIM", "inf");
    EXPECT_TRUE(std::isinf(ContextBiasingConstants::defaultSpotterRescueMinSimilarity()));
}

TEST(ContextBiasingConstants, BooleanReaderIgnoresCaseAndRejectsOtherWords) {
    // Off, no and 0 turn the rescue off in any case. Every other value, including an empty one,
    // leaves the default of true.
    const std::pair<std::string, bool> cases[] = {{"Off", false}, {"YES", true}, {"0", false}, {"no", false},
                                                  {"2", true},    {"", true},    {"truee", true}};
    for (const auto& [value, expected] : cases) {
        ScopedEnv env("VOCALITH_SPOTTER_RESCUE", value);
        EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueEnabled(), expected) << value;
    }
}
