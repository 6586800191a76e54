/*
 * Tests how KokoroAneModelCacheMigrationCoordinator repairs cached Kokoro ANE bundles whose
 * description lacks flexible-shape metadata or cannot be read. Repair sets each such bundle aside
 * under the backup suffix and fetches replacements from the test hub. It deletes the backups once
 * the replacements pass, and on a failed fetch or a replacement that is still legacy it puts the
 * backups back. Leftover backups from an interrupted run are resolved on the next repair,
 * concurrent repairs of one folder take turns, and ensureModels repairs before it checks for
 * missing files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "KokoroAneHubFixture.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneModelCacheMigrationCoordinator.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneModelCompatibility.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"

namespace vocalith {
namespace {

using namespace kokoroanetest;
using quillet::test::TestHub;
using Coordinator = KokoroAneModelCacheMigrationCoordinator;

class KokoroMigrationTest : public KokoroHubFixture {
  protected:
    // Every test goes through the coordinator's shared instance for the ANE repository, with
    // models as the root and folder as its cache folder.
    void repair() { Coordinator::shared().repairIfNeeded(Repo::kokoroAne, models, folder); }
    std::vector<std::string> backups() const {
        std::vector<std::string> names;
        if (!fs::exists(folder)) return names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().ends_with(Coordinator::backupSuffix))
                names.push_back(entry.path().filename().string());
        return names;
    }
    // Faulting this listing of the ANE folder on the hub makes the replacement fetch fail.
    std::string listing() const { return TestHub::listingPath(kokoroRepo, "main", "ANE"); }

    const fs::path folder = models / Repo::kokoroAne.folderName();
};

TEST_F(KokoroMigrationTest, SoundOrAbsentBundlesAreLeftAlone) {
    fs::create_directories(folder);
    // An empty folder and a folder of flexible bundles both need no repair: nothing is logged and
    // no request reaches the hub.
    repair();
    writeLegacyRepository(folder, Repo::kokoroAne, true);
    quillet::test::CaptureFd log;
    repair();
    EXPECT_EQ(log.finish(), "");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroMigrationTest, LegacyBundlesAreReplacedInNameOrder) {
    writeLegacyRepository(folder, Repo::kokoroAne, true);
    writeBundle(folder / "KokoroTail_v2.mlmodelc", false);
    // A bundle with no model.json counts as legacy too; the list comes back sorted by name, Noise
    // before Tail.
    fs::remove(folder / "KokoroNoise_v2.mlmodelc/model.json");  // unreadable description: legacy too
    serveLegacyRepository(Repo::kokoroAne, true);
    EXPECT_EQ(KokoroAneModelCompatibility::existingBundlesRequiringMigration(
                  folder, ModelNames::KokoroAne::requiredCoreMLModels()),
              (std::vector<std::string>{"KokoroNoise_v2.mlmodelc", "KokoroTail_v2.mlmodelc"}));

    quillet::test::CaptureFd log;
    repair();
    EXPECT_THAT(log.finish(),
                ::testing::HasSubstr("Replacing legacy Kokoro ANE bundles without flexible-shape "
                                     "metadata: KokoroNoise_v2.mlmodelc, KokoroTail_v2.mlmodelc"));
    EXPECT_TRUE(KokoroAneModelCompatibility::hasFlexibleShapes(folder / "KokoroTail_v2.mlmodelc"));
    EXPECT_TRUE(KokoroAneModelCompatibility::hasFlexibleShapes(folder / "KokoroNoise_v2.mlmodelc"));
    EXPECT_TRUE(backups().empty());
}

TEST_F(KokoroMigrationTest, AFailedFetchPutsTheOldBundlesBack) {
    writeLegacyRepository(folder, Repo::kokoroAne, false);
    // The listing answers 404, so the fetch fails; repair throws, no backup is left, and every
    // bundle holds its original fixed-shape description again.
    hub.addFault(listing(), TestHub::Fault::statusCode(404, "gone"), 100);
    EXPECT_ANY_THROW(repair());
    EXPECT_TRUE(backups().empty());
    for (const std::string& name : ModelNames::KokoroAne::requiredCoreMLModels())
        EXPECT_EQ(quillet::test::readFile(folder / name / "model.json"), bundleDescription(false)) << name;
}

TEST_F(KokoroMigrationTest, ReplacementsThatAreStillLegacyAreRolledBack) {
    writeLegacyRepository(folder, Repo::kokoroAne, true);
    writeBundle(folder / "KokoroAlbert.mlmodelc", false);
    writeBundle(folder / "KokoroVocoder.mlmodelc", false);
    // The marker exists only in the old bundle, so finding it after the failure shows that the
    // original folder was restored rather than the replacement kept.
    quillet::test::writeFile(folder / "KokoroVocoder.mlmodelc/old-marker", "x");
    serveLegacyRepository(Repo::kokoroAne, false);
    EXPECT_EQ(failureText([&] { repair(); }),
              "KokoroAne download failed: Replacement bundles still lack FlexibleShapeInformation: "
              "KokoroAlbert.mlmodelc, KokoroVocoder.mlmodelc");
    EXPECT_TRUE(fs::exists(folder / "KokoroVocoder.mlmodelc/old-marker"));
    EXPECT_TRUE(backups().empty());
}

TEST_F(KokoroMigrationTest, AnInterruptedMigrationIsFinishedOrUndone) {
    writeLegacyRepository(folder, Repo::kokoroAne, true);
    // Stopped after the fetch: the sound bundle stays, the stale backup goes.
    writeBundle(folder / "KokoroAlbert.mlmodelc.pre-flexible-shape-migration", false);
    // Stopped before the fetch ended: the backup is all there is, and it comes back.
    fs::rename(folder / "KokoroVocoder.mlmodelc",
               folder / "KokoroVocoder.mlmodelc.pre-flexible-shape-migration");
    quillet::test::CaptureFd log;
    repair();  // the restored bundle is sound: nothing to fetch
    EXPECT_THAT(log.finish(), ::testing::Not(::testing::HasSubstr("Replacing")));
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(KokoroAneModelCompatibility::hasFlexibleShapes(folder / "KokoroVocoder.mlmodelc"));
    EXPECT_TRUE(hub.requests().empty());
}

// Two repairs of one folder must not set aside each other's bundles.
TEST_F(KokoroMigrationTest, RepairsOfOneFolderTakeTurns) {
    writeLegacyRepository(folder, Repo::kokoroAne, false);
    serveLegacyRepository(Repo::kokoroAne, true);
    // A slow model.pt keeps the first repair fetching while the others start. All three succeed
    // and the listing is fetched once, so the later callers found bundles already repaired instead
    // of migrating again.
    hub.addFault(TestHub::resolvePath(kokoroRepo, "main", "ANE/KokoroAlbert.mlmodelc/model.pt"),
                 TestHub::Fault::slow(4));
    std::vector<std::string> outcomes(3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outcomes.size(); ++i)
        threads.emplace_back([&, i] { outcomes[i] = failureText([&] { repair(); }); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(outcomes, std::vector<std::string>(3, "no error"));
    EXPECT_EQ(hub.requestsFor(listing()).size(), 1u);
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(KokoroAneModelCompatibility::existingBundlesRequiringMigration(
                    folder, ModelNames::KokoroAne::requiredCoreMLModels())
                    .empty());
}

// The downloader repairs before it checks for missing files.
TEST_F(KokoroMigrationTest, EnsureModelsRepairsFirst) {
    writeLegacyRepository(folder, Repo::kokoroAne, true);
    writeBundle(folder / "KokoroProsody_v2.mlmodelc", false);
    serveLegacyRepository(Repo::kokoroAne, true);
    // Returns the cache folder only after the fixed-shape prosody bundle has been replaced.
    EXPECT_EQ(KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::english(), models), folder);
    EXPECT_TRUE(KokoroAneModelCompatibility::hasFlexibleShapes(folder / "KokoroProsody_v2.mlmodelc"));
}

}  // namespace
}  // namespace vocalith
