/*
 * Tests Supertonic3ResourceDownloader against a local TestHub through HubFixture, which points the
 * registry at the hub and HOME at a temporary folder. It checks that a model set is fetched only
 * when a file the variant needs is absent, that hub failures become downloadFailed, and that voice
 * styles are fetched one file at a time, validated and shared between overlapping callers.
 * voiceJson builds the voice files the hub serves, with a chosen style_dp width.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Supertonic3Fakes.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VoiceStyleData.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {
namespace {

using namespace supertonic3test;
using quillet::test::TestHub;
using Downloader = Supertonic3ResourceDownloader;
using Kind = Supertonic3Error::Kind;
using Voice = Supertonic3Voice::Kind;


// A voice with a 1x50x256 style_ttl and a 1x8xdpWidth style_dp, all 0.5; width 16 is accepted
// below and 15 is refused as a shape mismatch.
std::string voiceJson(int64_t dpWidth) {
    Supertonic3VoiceStyleData data;
    data.styleTtl = {{std::vector<std::vector<float>>(50, std::vector<float>(256, 0.5f))}, {1, 50, 256}, "float32"};
    data.styleDp = {{std::vector<std::vector<float>>(8, std::vector<float>(size_t(dpWidth), 0.5f))}, {1, 8, dpWidth}, "float32"};
    return data.encode();
}

class Supertonic3DownloadTest : public HubFixture {};

TEST_F(Supertonic3DownloadTest, FetchesOnlyWhenAVariantFileIsMissing) {
    // The hub serves the ane-int4 set while only the dyn-int4 files are on disk.
    serveRepository(hub, "ane-int4");
    // Only the dynamic file of the same precision: the bucket files are wanting.
    writeRepository(temp.path(), "dyn-int4");
    // The local set lacks the L128, L256 and L512 bucket files, so this call has to reach the hub.
    const fs::path folder = Downloader::ensureModels(temp.path(), "ane-int4");
    EXPECT_EQ(folder, temp / "supertonic-3");
    EXPECT_FALSE(hub.requests().empty());
    for (int bucket : {128, 256, 512})
        EXPECT_TRUE(fs::exists(folder / ("VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) + "_int4.mlmodelc/model.pt")));

    // On the second call every file is present, so no request may be made.
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureModels(temp.path(), "ane-int4"), folder);
    EXPECT_TRUE(hub.requests().empty());

    // No variant: the plain model is wanted, nothing under the variants folder.
    const auto plain = ModelNames::Supertonic3::requiredFiles(std::nullopt);
    // Without a variant the set names the single top-level VectorEstimator bundle.
    EXPECT_TRUE(plain.contains("VectorEstimator.mlmodelc"));
    for (const auto& name : plain) EXPECT_FALSE(name.starts_with("VectorEstimatorVariants/")) << name;
}

TEST_F(Supertonic3DownloadTest, HubFailuresAreDownloadFailed) {
    // The hub has nothing: the listing misses every required file.
    const auto [kind, text] = failure([&] { Downloader::ensureModels(temp.path(), "dyn-int8"); });
    // No files were added to the hub in this test, so the listing fails before anything is
    // fetched.
    EXPECT_EQ(kind, Kind::downloadFailed);
    EXPECT_EQ(text.rfind("Supertonic3 download failed: ", 0), 0u) << text;
}

TEST_F(Supertonic3DownloadTest, VoiceStylesOneFileAtATime) {
    hub.addFile(repo, "voice_styles/F1.json", voiceJson(16));
    hub.addFile(repo, "voice_styles/M1.json", voiceJson(16));
    hub.addFile(repo, "voice_styles/M2.json", voiceJson(15));

    // The default root: ~/.cache/vocalith/Models.
    const fs::path file = Downloader::downloadVoiceStyle(Voice::m1, std::nullopt);
    // No root was given, so the voice went under HOME, which HubFixture set to temp.
    const fs::path repoFolder = temp / ".cache" / "vocalith" / "Models" / "supertonic-3";
    EXPECT_EQ(file, repoFolder / "voice_styles" / "M1.json");
    EXPECT_TRUE(fs::exists(file));
    // Only the requested voice is written; F1 stays on the hub.
    EXPECT_FALSE(fs::exists(repoFolder / "voice_styles" / "F1.json"));

    hub.clearRequests();
    // M1 is already on disk, so loading it makes no request.
    EXPECT_EQ(Downloader::loadVoiceStyle(Voice::m1, std::nullopt).name, "M1");
    EXPECT_TRUE(hub.requests().empty());

    // M2 was served with style_dp width 15, which the loader refuses.
    EXPECT_EQ(failure([&] { Downloader::loadVoiceStyle(Voice::m2, temp.path()); }).first, Kind::voiceStyleShapeMismatch);
    // F5 is not on the hub at all.
    EXPECT_EQ(failure([&] { Downloader::downloadVoiceStyle(Voice::f5, temp.path()); }).second,
              "Supertonic3 download failed: voice F5 missing after download");

    // Faulting the voice_styles listing turns F4's fetch into downloadFailed, with the voice named
    // in the message.
    hub.addFault(TestHub::listingPath(repo, "main", "voice_styles"), TestHub::Fault::statusCode(404, "gone"), 100);
    const auto [kind, text] = failure([&] { Downloader::downloadVoiceStyle(Voice::f4, temp.path()); });
    EXPECT_EQ(kind, Kind::downloadFailed);
    EXPECT_EQ(text.rfind("Supertonic3 download failed: voice F4: ", 0), 0u) << text;
}

// Callers asking for the same voice at once share one transfer: two would write one partial file.
TEST_F(Supertonic3DownloadTest, OverlappingVoiceRequestsFetchTheFileOnce) {
    hub.addFile(repo, "voice_styles/M3.json", voiceJson(16), {}, "main");
    // Each thread stores the voice name or the error text, so a failure shows its message in the
    // comparison.
    std::vector<std::string> outcomes(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < outcomes.size(); ++t)
        threads.emplace_back([&, t] {
            try {
                outcomes[t] = Downloader::loadVoiceStyle(Voice::m3, temp.path()).name;
            } catch (const std::exception& error) {
                outcomes[t] = error.what();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(outcomes, std::vector<std::string>(4, "M3"));
    // One resolve request for the file across all four callers.
    EXPECT_EQ(hub.requestsFor(TestHub::resolvePath(repo, "main", "voice_styles/M3.json")).size(), 1u);
}

}  // namespace
}  // namespace vocalith
