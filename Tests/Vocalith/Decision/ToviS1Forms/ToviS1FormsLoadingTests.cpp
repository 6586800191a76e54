/*
 * Tests how TOVI-S1-FORMS models are found and loaded: ToviS1FormsManager downloads through a hub
 * into a cache, or loads from a local URL. ToviS1FormsPackage::prepare either uses a .mlpackage in
 * place or copies it into a temporary folder under TMPDIR, with every symbolic link turned into
 * the content it leads to. The staging tests point TMPDIR at a folder of their own, so they can
 * check that a failed stage leaves nothing behind. writeFile, listing and readFile build source
 * trees and inspect staged ones; scorerSource is the fake model compiled into each test bundle.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "Platform/ML/BundleBuilder.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsError.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsManager.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsPackage.hpp"
#include "Vocalith/Decision/ToviS1Forms/ToviS1FormsTestSupport.hpp"
#include "Vocalith/Repo.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;

using test::toviFailure;

// Creates any missing parent folders first, so a nested package entry can be written in one call.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // any later read.
    std::ofstream(path) << text;
}

// Every file below a folder, relative, with its content; links show as what they lead to.
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // A link left in a staged copy fails the test. Its target is still read below, because
        // is_regular_file follows links.
        EXPECT_FALSE(entry.is_symlink()) << entry.path();
        // Folders and other kinds of entry are skipped, so only files appear as keys.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        // The key is the path relative to root, such as "a/w/w.bin", so listings of different
        // temporary folders can be compared.
        files[fs::relative(entry.path(), root).string()] =
            std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

// Prefers the option whose first byte is largest; raw probability spread over the live options.
const std::string scorerSource =
    "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
    "    m = inputs[\"option_mask\"].float()\n"
    "    l = inputs[\"option_ids\"][:, :, 0].float() * m\n"
    "    return {\"logits\": l, \"probabilities\": m / m.sum(dim=1, keepdim=True)}\n";

// Binary mode keeps the bytes of model.pt unchanged on their way to the hub.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The hub serves both bundle files at the repository's pinned revision. The first load must fetch
// them, and the second load must be served from the cache without a single request.
TEST(ToviS1FormsManagerTest, LoadsFromTheCacheFetchingTheModelOnce) {
    quillet::test::TempDir temp;
    quillet::test::TestHub hub;
    // Points the downloader at the in-process hub.
    const quillet::test::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    // Clears HF_TOKEN for the test, so no token from the environment is used.
    const quillet::test::ScopedEnv token{"HF_TOKEN", std::nullopt};
    const fs::path built = temp / "built";
    ml::BundleBuilder::write(built, scorerSource, test::toviScorerDescription());
    for (const char* file : {"model.json", "model.pt"}) {
        hub.addFile(Repo::toviS1Forms.remotePath(),
                    std::string("tovi_s1_forms_fp16_options32.mlmodelc/") + file, readFile(built / file), {},
                    Repo::toviS1Forms.revision());
    }
    const fs::path cache = temp / "cache";
    // The fake scorer's logit is the option's first id, its byte plus one, so of "a", "b" and "c"
    // the last wins.
    EXPECT_EQ(ToviS1FormsManager::load(cache).score("c", {"a", "b", "c"}).selectedOption, "c");
    // The download lands under cache/tovi-s1-forms/ with the bundle's own folder name.
    EXPECT_TRUE(fs::exists(cache / "tovi-s1-forms" / "tovi_s1_forms_fp16_options32.mlmodelc" / "model.json"));
    EXPECT_FALSE(hub.requests().empty());
    // Forget the first load's requests, so the next check counts only the second load.
    hub.clearRequests();
    // Of "b" and "a", "b" has the larger first byte, so index 0 is chosen.
    EXPECT_EQ(ToviS1FormsManager::load(cache).score("c", {"b", "a"}).selectedIndex, 0);
    EXPECT_TRUE(hub.requests().empty());
}

TEST(ToviS1FormsPackageTest, StagesPackagesWithLinksAsPlainCopies) {
    quillet::test::TempDir temp;
    const quillet::test::ScopedEnv tmp("TMPDIR", temp.path().string());

    const fs::path plain = temp / "plain.mlpackage";
    writeFile(plain / "model.json", "{}");
    // The package holds no links, so no copy is made and the URL is the package's canonical path.
    const ToviS1FormsPackage inPlace = ToviS1FormsPackage::prepare(plain);
    EXPECT_EQ(inPlace.url, fs::canonical(plain));
    EXPECT_FALSE(inPlace.temporaryDirectory);

    // A linked file and a folder reached twice on two branches: each copy holds the content itself.
    const fs::path linked = temp / "linked.mlpackage";
    writeFile(linked / "weights" / "w.bin", "W");
    writeFile(linked / "model.json", "{}");
    fs::create_symlink("model.json", linked / "alias.json");
    fs::create_directory(linked / "a");
    fs::create_directory(linked / "b");
    // Both "a/w" and "b/w" lead to the same weights folder, and the listing below expects three
    // separate copies of w.bin.
    fs::create_directory_symlink("../weights", linked / "a" / "w");
    fs::create_directory_symlink("../weights", linked / "b" / "w");
    const ToviS1FormsPackage staged = ToviS1FormsPackage::prepare(linked);
    ASSERT_TRUE(staged.temporaryDirectory);
    EXPECT_EQ(staged.url, *staged.temporaryDirectory / "linked.mlpackage");
    // The temporary folder is made directly under TMPDIR, which is set above.
    EXPECT_EQ(staged.temporaryDirectory->parent_path(), temp.path());
    EXPECT_EQ(listing(staged.url), (std::map<std::string, std::string>{{"a/w/w.bin", "W"},
                                                                       {"alias.json", "{}"},
                                                                       {"b/w/w.bin", "W"},
                                                                       {"model.json", "{}"},
                                                                       {"weights/w.bin", "W"}}));
    // cleanup removes the temporary folder. The optional still holds its path afterwards, which is
    // what lets the next line check that it is gone.
    staged.cleanup();
    EXPECT_FALSE(fs::exists(*staged.temporaryDirectory));
    staged.cleanup();  // twice is harmless
}

TEST(ToviS1FormsPackageTest, RefusesCyclesAndLinksLeadingOutOfThePackage) {
    quillet::test::TempDir temp;
    // TMPDIR is its own empty folder, so the last check can prove that no failed stage left
    // anything behind.
    const quillet::test::ScopedEnv tmp("TMPDIR", (temp / "staging").string());
    fs::create_directories(temp / "staging");

    const fs::path cyclic = temp / "cyclic.mlpackage";
    writeFile(cyclic / "inner" / "model.json", "{}");
    // "up" leads back to the package root, so following it would revisit the same folders without
    // end.
    fs::create_directory_symlink("..", cyclic / "inner" / "up");
    EXPECT_EQ(toviFailure([&] { ToviS1FormsPackage::prepare(cyclic); }),
              "Invalid TOVI-S1-FORMS model: Package contains a symbolic-link cycle");

    // A link to a file or a folder elsewhere on the machine must not pull it into the copy.
    writeFile(temp / "secret" / "key", "private");
    const fs::path leaking = temp / "leaking.mlpackage";
    writeFile(leaking / "model.json", "{}");
    // An absolute link to a folder outside the package.
    fs::create_directory_symlink(temp / "secret", leaking / "data");
    EXPECT_EQ(toviFailure([&] { ToviS1FormsPackage::prepare(leaking); }),
              "Invalid TOVI-S1-FORMS model: Package contains a symbolic link leading outside the package");
    fs::remove(leaking / "data");
    // After the folder link is removed, a link to a single outside file must be refused in the
    // same way.
    fs::create_symlink(temp / "secret" / "key", leaking / "key");
    EXPECT_EQ(toviFailure([&] { ToviS1FormsPackage::prepare(leaking); }),
              "Invalid TOVI-S1-FORMS model: Package contains a symbolic link leading outside the package");

    // Fourteen levels of two links each name 2^14 copies of one file: the copy stops at its bound.
    const fs::path bomb = temp / "bomb.mlpackage";
    writeFile(bomb / "l14" / "f", "x");
    // Builds l13 down to l0. Each level's links x and y both lead to the next level, so the number
    // of paths reaching l14/f doubles at every level.
    for (int level = 13; level >= 0; --level) {
        const fs::path folder = bomb / ("l" + std::to_string(level));
        fs::create_directories(folder);
        for (const char* name : {"x", "y"})
            fs::create_directory_symlink("../l" + std::to_string(level + 1), folder / name);
    }
    // No link leads back up, so this is refused for its size rather than as a cycle.
    EXPECT_EQ(toviFailure([&] { ToviS1FormsPackage::prepare(bomb); }),
              "Invalid TOVI-S1-FORMS model: Package is too large to stage");
    // Nothing of any failed stage stays behind.
    EXPECT_TRUE(fs::is_empty(temp / "staging"));
}

// Entries that are not plain files or folders, and links that lead nowhere, fail the stage with an error
// rather than hang or leak, and leave no temporary folder behind.
TEST(ToviS1FormsPackageTest, HostileEntriesFailTheStageCleanly) {
    // Each case gets its own package, but all of them stage into one shared folder, which is
    // checked after every case.
    quillet::test::TempDir temp;
    const quillet::test::ScopedEnv tmp("TMPDIR", (temp / "staging").string());
    fs::create_directories(temp / "staging");
    // Each case adds one entry of its own to an otherwise ordinary package.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases{
        {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo((p / "pipe").c_str(), 0600), 0); }},
        {"device link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p / "zero"); }},
        {"loop",
         [](const fs::path& p) {
             // a and b lead to each other, so neither ever resolves to a file or folder.
             fs::create_symlink("b", p / "a");
             fs::create_symlink("a", p / "b");
         }},
        {"dangling", [](const fs::path& p) { fs::create_symlink("missing", p / "gone"); }},
    };
    for (const auto& [name, make] : cases) {
        const fs::path package = temp / (name + ".mlpackage");
        writeFile(package / "model.json", "{}");
        // The alias link means prepare must copy the package, as in the links test, and so it
        // meets the added entry.
        fs::create_symlink("model.json", package / "alias.json");
        make(package);
        // Any exception counts here; only the failure and the empty staging folder are checked.
        EXPECT_ANY_THROW(ToviS1FormsPackage::prepare(package)) << name;
        EXPECT_TRUE(fs::is_empty(temp / "staging")) << name;
    }
}

// A chain of nested folders as deep as paths allow is refused at once, in little memory, and one of
// ordinary depth is staged.
TEST(ToviS1FormsPackageTest, RefusesADeeplyNestedPackage) {
    // The TMPDIR setup matches the other staging tests, so emptiness can be checked at the end.
    quillet::test::TempDir temp;
    const quillet::test::ScopedEnv tmp("TMPDIR", (temp / "staging").string());
    fs::create_directories(temp / "staging");
    const fs::path package = temp / "deep.mlpackage";
    writeFile(package / "model.json", "{}");
    // The alias link makes prepare stage a copy rather than use the package in place.
    fs::create_symlink("model.json", package / "alias.json");
    fs::path folder = package;
    // Forty nested folders count as ordinary depth and must still stage.
    for (int depth = 0; depth < 40; ++depth) folder /= "d";
    writeFile(folder / "w", "W");
    const ToviS1FormsPackage staged = ToviS1FormsPackage::prepare(package);
    // Three files come out: model.json, the alias resolved to a plain copy, and the deep w.
    EXPECT_EQ(listing(staged.url).size(), 3u);
    staged.cleanup();

    // Each step adds "/d", two characters, and the loop stops just below 3900 characters of path.
    while (folder.string().size() + 2 < 3900) {
        folder /= "d";
        fs::create_directory(folder);
    }
    // Measures processor time of this thread, so time spent waiting on a busy machine does not
    // count against the bound below.
    const auto started = quillet::test::threadProcessorSeconds();
    EXPECT_EQ(toviFailure([&] { ToviS1FormsPackage::prepare(package); }),
              "Invalid TOVI-S1-FORMS model: Package is nested too deeply to stage");
    EXPECT_LT(quillet::test::threadProcessorSeconds() - started, 5.0);
    EXPECT_TRUE(fs::is_empty(temp / "staging"));
}

TEST(ToviS1FormsManagerTest, LoadsOnlyLocalModelFoldersAndPackages) {
    // Only file URLs are accepted; an https URL is refused before anything is fetched.
    EXPECT_EQ(toviFailure([] { ToviS1FormsManager::loadFrom("https://example.com/m.mlpackage"); }),
              "Invalid TOVI-S1-FORMS model: A local file URL is required");
    // The extension check is case-sensitive, so upper- or mixed-case forms fail just like another
    // extension or none at all.
    for (const std::string name :
         {"/tmp/model.MLPACKAGE", "/tmp/model.MLModelC", "/tmp/model.onnx", "/tmp/model"}) {
        EXPECT_EQ(toviFailure([&] { ToviS1FormsManager::loadFrom(name); }),
                  "Invalid TOVI-S1-FORMS model: Expected a .mlpackage or .mlmodelc URL")
            << name;
    }

    quillet::test::TempDir temp;
    const quillet::test::ScopedEnv tmp("TMPDIR", (temp / "staging").string());
    fs::create_directories(temp / "staging");
    const ml::ModelDescription description = test::toviScorerDescription();
    const fs::path built = temp / "built";
    ml::BundleBuilder::write(built, scorerSource, description);
    const fs::path package = temp / "scorer.mlpackage";
    fs::create_directories(package);
    // model.pt becomes a link to a renamed copy of the weights, so loading has to go through a
    // staged copy.
    fs::copy_file(built / "model.json", package / "model.json");
    fs::copy_file(built / "model.pt", package / "weights.pt");
    fs::create_symlink("weights.pt", package / "model.pt");

    const ToviS1FormsManager manager = ToviS1FormsManager::loadFrom("file://" + package.string());
    const ToviS1FormsResult result = manager.score("pick", {"apple", "zebra", "mango"});
    // The first bytes are 'a', 'z' and 'm', and the largest, 'z', picks "zebra".
    EXPECT_EQ(result.selectedOption, "zebra");
    // The raw probabilities have one entry for each real option, not one for each of the 32 slots.
    EXPECT_EQ(result.rawProbabilities.size(), 3u);
    // The staged copy is gone; only the compiled model remains.
    for (const auto& entry : fs::directory_iterator(temp / "staging")) {
        EXPECT_EQ(entry.path().extension(), ".mlmodelc") << entry.path();
    }
    // Renaming the built bundle gives a compiled .mlmodelc folder, which loads without staging;
    // the trailing slash in the path is accepted.
    fs::rename(built, temp / "scorer.mlmodelc");
    // "b" has the larger first byte, so index 1 is chosen.
    EXPECT_EQ(ToviS1FormsManager::loadFrom((temp / "scorer.mlmodelc").string() + "/")
                  .score("p", {"a", "b"})
                  .selectedIndex,
              1);
}

}  // namespace
}  // namespace vocalith
