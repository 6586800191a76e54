/*
 * Checks the small shared TTS types: the messages TTSError builds around its payload, the
 * recommended voice constant, how TtsCacheDirectory creates its folder under HOME, and how
 * compute-unit presets parse from command-line and raw spellings. Each cache test points HOME at a
 * fresh temporary directory through ScopedEnv, so ensure() always starts from an empty home and
 * never touches the real one.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Shared/TTSError.hpp"
#include "Vocalith/TTS/Shared/TtsCacheDirectory.hpp"
#include "Vocalith/TTS/TtsBackend.hpp"
#include "Vocalith/TTS/TtsConstants.hpp"

using namespace vocalith;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;

TEST(TTSErrorTest, DescriptionsConcatenateThePayload) {
    EXPECT_EQ(TTSError::processingFailed("abc").errorDescription(), "Processing failed: abc");
    EXPECT_EQ(TTSError::corruptedModel("m").errorDescription(), "Model m is corrupted");
    EXPECT_EQ(TTSError::modelNotFound("m").errorDescription(), "Model m not found");
    EXPECT_EQ(TTSError::downloadFailed("abc").errorDescription(), "Download failed: abc");
    // An empty payload is still spliced in as-is, which leaves two spaces between the words;
    // what() carries the same text as the description.
    EXPECT_STREQ(TTSError::modelNotFound("").what(), "Model  not found");
    EXPECT_STREQ(TtsConstants::recommendedVoice, "af_heart");
}

TEST(TtsCacheDirectoryTest, CreatesOnFirstUseAndLeavesItAfterwards) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    // ensure() derives its root from HOME, which is why the expected path is built from the
    // temporary home.
    const auto root = TtsCacheDirectory::ensure();
    EXPECT_EQ(root, home.path() / ".cache" / "vocalith");
    EXPECT_TRUE(std::filesystem::is_directory(root));
    // A marker file proves that the second ensure() reuses the existing directory rather than
    // clearing or recreating it.
    std::ofstream(root / "marker") << "x";
    EXPECT_EQ(TtsCacheDirectory::ensure(), root);
    EXPECT_TRUE(std::filesystem::exists(root / "marker"));
}

TEST(TtsCacheDirectoryTest, PlainFileNamedCacheIsTheFileSystemsError) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    // A plain file where the .cache directory should go makes directory creation impossible.
    std::ofstream(home.path() / ".cache") << "x";
    // The std::filesystem error is expected to pass through unwrapped, not be turned into a
    // TTSError.
    EXPECT_THROW(TtsCacheDirectory::ensure(), std::filesystem::filesystem_error);
}

TEST(TtsComputeUnitPresetTest, CommandLineAndRawForms) {
    using P = TtsComputeUnitPreset;
    // CLI parsing ignores case ("CPUONLY", "DEFAULT") and accepts aliases such as "M5", but it
    // rejects the camel-case raw name "allAne" and any surrounding whitespace.
    const std::vector<std::pair<std::string, std::optional<P>>> cases = {
        {"M5", P::aneTailGpu()},       {"Neural-Engine", P::allAne()}, {"CPUONLY", P::cpuOnly()},
        {"cpuAndGpu", P::cpuAndGpu()}, {"aneTailGpu", P::aneTailGpu()}, {"DEFAULT", P::defaults()},
        {"allAne", std::nullopt},      {" cpu", std::nullopt},          {"gpu ", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(P::fromCliValue(text), expected) << text;
    // Raw values are the exact camel-case names, so the hyphenated CLI spelling does not parse
    // here.
    EXPECT_EQ(P::fromRawValue("allAne"), P::allAne());
    EXPECT_EQ(P::fromRawValue("all-ane"), std::nullopt);
    // For every preset in allCases, each form must parse back to the same preset.
    for (const P preset : P::allCases()) {
        EXPECT_EQ(P::fromCliValue(preset.cliValue()), preset);
        EXPECT_EQ(P::fromRawValue(preset.rawValue()), preset);
    }
    // Only cpuOnly maps to a single ComputeUnits value; defaults and aneTailGpu give none.
    EXPECT_EQ(P::defaults().uniformUnits(), std::nullopt);
    EXPECT_EQ(P::aneTailGpu().uniformUnits(), std::nullopt);
    EXPECT_EQ(P::cpuOnly().uniformUnits(), platform::ml::ComputeUnits::cpuOnly);
}
