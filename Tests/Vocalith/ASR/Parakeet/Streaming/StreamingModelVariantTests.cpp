/*
 * Pins the StreamingModelVariant catalogue to an expected table and checks that each variant
 * builds the right recogniser. table() lists each variant in allCases() order, with its raw value,
 * display name, engine family, repo and the chunk setting its family uses. The first test compares
 * every accessor with that table and rejects near-miss spellings. The second builds each manager
 * twice, once with a CPU-only configuration and once with the default, and inspects both through
 * expectBuiltAs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/TinyUnifiedModels.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

namespace vocalith {
namespace {

using Variant = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;
using Context = std::optional<std::pair<int64_t, int64_t>>;

// Each row sets at most one of eou, nemotron and unified, and expectBuiltAs picks the manager type
// by which one is set; the offline row sets none.
struct Row {
    Variant variant;
    const char* rawValue;
    const char* displayName;
    Family family;
    Repo repo;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    Context unified;  // chunk and right frames
};

// Built once as a static; the order must match Variant::allCases(), because the test pairs rows
// with variants by index.
const std::vector<Row>& table() {
    static const std::vector<Row> rows{
        {Variant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou,
         Repo::parakeetEou160, StreamingChunkSize::ms160, std::nullopt, std::nullopt},
        {Variant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou,
         Repo::parakeetEou320, StreamingChunkSize::ms320, std::nullopt, std::nullopt},
        {Variant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
         Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt, std::nullopt},
        {Variant::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron,
         Repo::nemotronStreaming2240, std::nullopt, NemotronChunkSize::ms2240, std::nullopt},
        {Variant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron,
         Repo::nemotronStreaming1120, std::nullopt, NemotronChunkSize::ms1120, std::nullopt},
        {Variant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron,
         Repo::nemotronStreaming560, std::nullopt, NemotronChunkSize::ms560, std::nullopt},
        {Variant::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
         Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair{13, 13}},
        {Variant::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
         Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair{7, 7}},
        {Variant::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
         Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair{2, 2}},
        {Variant::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
         Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair{7, 1}},
        {Variant::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s",
         "Parakeet Unified 0.6B (offline 15s batch)", Family::parakeetUnified, Repo::parakeetUnified,
         std::nullopt, std::nullopt, std::nullopt},
    };
    return rows;
}

// Routes every expected geometry through the shared test helper, so rows and managers are compared
// against the same UnifiedConfig.
UnifiedConfig geometry(int64_t chunkFrames, int64_t rightFrames) { return test::unifiedConfig(chunkFrames, rightFrames); }

TEST(StreamingModelVariantTests, EveryRowOfTheCatalogueInDeclarationOrder) {
    // A variant added or removed without a matching row fails here rather than shifting the index
    // pairing.
    ASSERT_EQ(Variant::allCases().size(), table().size());
    for (std::size_t i = 0; i < table().size(); ++i) {
        const Row& row = table()[i];
        const Variant variant = Variant::allCases()[i];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(variant, row.variant);
        EXPECT_EQ(variant.rawValue(), row.rawValue);
        // Raw value and fromRawValue must round-trip for every row.
        EXPECT_EQ(Variant::fromRawValue(row.rawValue), row.variant);
        EXPECT_EQ(variant.displayName(), row.displayName);
        EXPECT_EQ(variant.engineFamily(), row.family);
        EXPECT_EQ(variant.repo(), row.repo);
        EXPECT_EQ(variant.eouChunkSize(), row.eou);
        EXPECT_EQ(variant.nemotronChunkSize(), row.nemotron);
        if (row.unified) {
            const UnifiedConfig expected = geometry(row.unified->first, row.unified->second);
            EXPECT_EQ(variant.unifiedConfig(), expected);
            // The latency in the name is the chunk and its look-ahead.
            EXPECT_NE(std::string(row.rawValue).find("-" + std::to_string(expected.latencyMs()) + "ms"),
                      std::string::npos);
        } else {
            EXPECT_EQ(variant.unifiedConfig(), std::nullopt);
        }
    }
    // Matching is exact: a different case, a missing unit, a trailing space, the camel-case enum
    // name and bare family prefixes all give nullopt.
    for (const char* text : {"", "Parakeet-EOU-160ms", "parakeet-eou-160", "nemotron-2240ms ", "parakeet-unified",
                             "parakeetEou160ms", "parakeet-unified-offline"}) {
        EXPECT_EQ(Variant::fromRawValue(text), std::nullopt) << '"' << text << '"';
    }

    const std::vector<std::pair<Family, const char*>> families{
        {Family::parakeetEou, "parakeet-eou"}, {Family::nemotron, "nemotron"},
        {Family::parakeetUnified, "parakeet-unified"}};
    // The family list is pinned in declaration order with its raw values, in the same way as the
    // variants.
    ASSERT_EQ(Family::allCases().size(), families.size());
    for (std::size_t i = 0; i < families.size(); ++i) {
        EXPECT_EQ(Family::allCases()[i], families[i].first);
        EXPECT_EQ(families[i].first.rawValue(), families[i].second);
        EXPECT_EQ(Family::fromRawValue(families[i].second), families[i].first);
    }
    // Family raw values are matched exactly too, so a capitalised or camel-case name is refused.
    EXPECT_EQ(Family::fromRawValue("Nemotron"), std::nullopt);
    EXPECT_EQ(Family::fromRawValue("parakeetEou"), std::nullopt);
}

// What a built recogniser was given: its kind, configuration and geometry.
void expectBuiltAs(const StreamingAsrManager& manager, const Row& row, const platform::ml::ModelConfiguration& expected) {
    // The branch follows the row's chunk setting; dynamic_cast with ASSERT_NE ends the helper
    // early if the manager is of another type.
    if (row.eou) {
        const auto* eou = dynamic_cast<const StreamingEouAsrManager*>(&manager);
        ASSERT_NE(eou, nullptr);
        EXPECT_EQ(eou->configuration(), expected);
        EXPECT_EQ(eou->chunkSize(), *row.eou);
        // Every EOU manager is expected to have a 1280 ms debounce and debug features off,
        // whatever its chunk size.
        EXPECT_EQ(eou->eouDebounceMs(), 1280);
        EXPECT_FALSE(eou->debugFeatures());
    } else if (row.nemotron) {
        const auto* nemotron = dynamic_cast<const StreamingNemotronAsrManager*>(&manager);
        ASSERT_NE(nemotron, nullptr);
        EXPECT_EQ(nemotron->mlConfiguration(), expected);
        // The requested chunk size is compared as an optional, so a manager left without one
        // fails.
        EXPECT_EQ(nemotron->requestedChunkSize(), row.nemotron);
    } else if (row.unified) {
        const auto* unified = dynamic_cast<const StreamingUnifiedAsrManager*>(&manager);
        ASSERT_NE(unified, nullptr);
        EXPECT_EQ(unified->mlConfiguration(), expected);
        EXPECT_EQ(unified->config(), geometry(row.unified->first, row.unified->second));
        // Streaming unified managers are expected to use the int8 encoder.
        EXPECT_EQ(unified->encoderPrecision(), UnifiedEncoderPrecision::int8);
    } else {
        // The offline row has no streaming geometry, yet its encoder takes the 13 / 13 context.
        const auto* offline = dynamic_cast<const UnifiedAsrManager*>(&manager);
        ASSERT_NE(offline, nullptr);
        EXPECT_EQ(offline->mlConfiguration(), expected);
        EXPECT_EQ(offline->config(), geometry(13, 13));
        EXPECT_EQ(offline->encoderPrecision(), UnifiedEncoderPrecision::int8);
    }
    // The unified recognisers name themselves after their geometry, which must be the row's.
    if (row.family == Family::parakeetUnified) {
        // The display name is checked only for unified rows, as the comment above describes.
        EXPECT_EQ(manager.displayName(), row.displayName);
    }
}

TEST(StreamingModelVariantTests, CreateManagerBuildsEachFamilysRecogniserWithTheRowsArguments) {
    platform::ml::ModelConfiguration cpuOnly;
    cpuOnly.computeUnits = platform::ml::ComputeUnits::cpuOnly;
    for (const Row& row : table()) {
        SCOPED_TRACE(row.rawValue);
        // The CPU-only configuration must reach the manager unchanged.
        const auto given = row.variant.createManager(cpuOnly);
        ASSERT_TRUE(given);
        expectBuiltAs(*given, row, cpuOnly);
        // Without one, a default configuration is passed on rather than each recogniser's own choice.
        const auto defaulted = row.variant.createManager(std::nullopt);
        ASSERT_TRUE(defaulted);
        // The expected configuration is a default-constructed one.
        expectBuiltAs(*defaulted, row, platform::ml::ModelConfiguration{});
    }
}

}  // namespace
}  // namespace vocalith
