/*
 * Checks six small enumerations. Each case's raw value must be a fixed string, listed in
 * declaration order. Looking a case up by raw value must be exact: a trailing space, the empty
 * string, the case identifier's own spelling, or a change of letter case all return nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Vocalith/ASR/Canary/CanaryPrecision.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Vocalith/Enhancement/Serenvo/SerenvoChunk.hpp"
#include "Vocalith/Enhancement/Serenvo/SerenvoVariant.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoOutputCapacity.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsModelPlacement.hpp"

namespace vocalith {
namespace {

// Raw values in case order, and each one leads back to its case and nothing else does.
template <class E>
void expectRawValues(const std::vector<std::string>& expected) {
    const auto& all = E::allCases();
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].rawValue(), expected[i]);
        EXPECT_EQ(E::fromRawValue(expected[i]), all[i]);
        // The same text plus a trailing space must not match, so lookup does no trimming.
        EXPECT_EQ(E::fromRawValue(expected[i] + " "), std::nullopt);
    }
    // The empty string never names a case, whatever the enumeration.
    EXPECT_EQ(E::fromRawValue(""), std::nullopt);
}

TEST(NeighbourEnumerationTest, RawValues) {
    expectRawValues<SerenvoVariant>({"v1.3", "v1.2"});
    expectRawValues<SerenvoChunk>({"16ms", "256ms"});
    expectRawValues<UnifiedEncoderPrecision>({"int8", "fp16"});
    expectRawValues<CanaryPrecision>({"int4", "fp16", "int8"});
    expectRawValues<PocketTtsModelPlacement>({"gpu", "ane", "ane-state"});
    expectRawValues<ChatterboxNanoOutputCapacity>({"standard", "extended"});
    // Lookup goes by the hyphenated raw value, not the identifier spelling, and is case-sensitive.
    EXPECT_EQ(PocketTtsModelPlacement::fromRawValue("aneState"), std::nullopt);
    EXPECT_EQ(CanaryPrecision::fromRawValue("INT4"), std::nullopt);
}

}  // namespace
}  // namespace vocalith
