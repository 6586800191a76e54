/*
 * Checks the small value types of PocketTTS: language and model-placement raw values, layer
 * counts, how compute-unit settings resolve per placement into four units, unit labels, and
 * PocketTTSError text and accessors. Each test builds values through the types' static
 * constructors and compares them directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsModelPlacement.hpp"

using namespace vocalith;
using Units = platform::ml::ComputeUnits;

TEST(PocketTtsTypes, LanguagesMatchRawValuesExactly) {
    // Ten languages exist; the loop below relies on every one round-tripping.
    ASSERT_EQ(PocketTtsLanguage::allCases().size(), 10u);
    EXPECT_EQ(PocketTtsLanguage::fromRawValue("french_24l"), PocketTtsLanguage::french24L);
    // Parsing is exact: case, spaces and a missing suffix all fail.
    for (const char* text : {"French_24l", " english", "english ", "french", "ENGLISH"}) {
        EXPECT_FALSE(PocketTtsLanguage::fromRawValue(text)) << text;
    }
    EXPECT_EQ(PocketTtsLanguage::english.repoSubdirectory(), "v2.1/english");
    int layers24 = 0;
    for (const auto& language : PocketTtsLanguage::allCases()) {
        EXPECT_EQ(PocketTtsLanguage::fromRawValue(language.rawValue()), language);
        // A raw value ending in "_24l" marks a 24-layer model; every other language has 6, and
        // five of the ten are deep.
        const bool deep = language.rawValue().ends_with("_24l");
        EXPECT_EQ(language.transformerLayers(), deep ? 24 : 6) << language.rawValue();
        layers24 += deep;
    }
    EXPECT_EQ(layers24, 5);
    EXPECT_EQ(PocketTtsModelPlacement::fromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
    // Placement parsing takes the hyphenated raw value, not the member name.
    EXPECT_FALSE(PocketTtsModelPlacement::fromRawValue("aneState"));
}

TEST(PocketTtsTypes, ComputeUnitsResolvePerPlacement) {
    using R = PocketTtsComputeUnits::Resolved;
    const auto defaults = PocketTtsComputeUnits::defaults();
    // Only the ane placement changes the defaults, putting its second unit on cpuAndNeuralEngine.
    // In every case shown, the fourth unit is cpuOnly.
    EXPECT_EQ(defaults.resolved(PocketTtsModelPlacement::ane), (R{Units::all, Units::cpuAndNeuralEngine, Units::all, Units::cpuOnly}));
    EXPECT_EQ(defaults.resolved(PocketTtsModelPlacement::gpu), (R{Units::all, Units::all, Units::all, Units::cpuOnly}));
    EXPECT_EQ(defaults.resolved(PocketTtsModelPlacement::aneState), (R{Units::all, Units::all, Units::all, Units::cpuOnly}));
    // avoidNeuralEngine and uniform give the same four units whatever the placement.
    for (const auto& placement : PocketTtsModelPlacement::allCases()) {
        EXPECT_EQ(PocketTtsComputeUnits::avoidNeuralEngine().resolved(placement),
                  (R{Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuOnly}));
        EXPECT_EQ(PocketTtsComputeUnits::uniform(Units::cpuOnly).resolved(placement),
                  (R{Units::cpuOnly, Units::cpuOnly, Units::cpuOnly, Units::cpuOnly}));
    }
    EXPECT_EQ(PocketTtsComputeUnits::avoidNeuralEngine().mimiEncoder, Units::cpuAndGPU);
    // The type is hashable and equality-comparable: the duplicate defaults collapse, leaving 2
    // entries.
    std::unordered_set<PocketTtsComputeUnits> set{defaults, PocketTtsComputeUnits::avoidNeuralEngine(), defaults};
    EXPECT_EQ(set.size(), 2u);

    EXPECT_EQ(pocketTtsLabel(Units::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    EXPECT_EQ(pocketTtsLabel(Units::cpuOnly), "cpuOnly");
    // A raw value with no named unit is labelled with its number.
    EXPECT_EQ(pocketTtsLabel(static_cast<Units>(7)), "unknown(7)");
}

TEST(PocketTtsTypes, ErrorDescriptions) {
    EXPECT_EQ(PocketTTSError::modelNotFound("x").errorDescription(), "Model x not found");
    EXPECT_EQ(PocketTTSError::corruptedModel("x").errorDescription(), "Model x is corrupted");
    // An empty name is inserted as is, leaving two spaces.
    EXPECT_EQ(PocketTTSError::modelNotFound("").errorDescription(), "Model  not found");
    EXPECT_EQ(PocketTTSError::downloadFailed("x").errorDescription(), "Download failed: x");
    // what() carries the kind prefix, while message() returns only the argument.
    const PocketTTSError error = PocketTTSError::processingFailed("x");
    EXPECT_STREQ(error.what(), "Processing failed: x");
    EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
    EXPECT_EQ(error.message(), "x");
}
