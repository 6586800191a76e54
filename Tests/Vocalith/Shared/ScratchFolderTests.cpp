/*
 * Checks that ScratchFolder makes a distinct owner-only directory named with the given prefix and
 * a dash inside TMPDIR. It removes the directory with everything in it when the folder is
 * destroyed, and throws filesystem_error when TMPDIR does not exist.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Support/TempDir.hpp"
#include "Vocalith/Shared/ScratchFolder.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;

TEST(ScratchFolderTest, PrivateWhileHeldAndGoneWithItsContentsAfter) {
    const quillet::test::TempDir temp;
    const quillet::test::ScopedEnv tmp{"TMPDIR", temp.path().string()};
    fs::path made;
    {
        const ScratchFolder first("compile"), second("compile");
        made = first.path();
        EXPECT_NE(first.path(), second.path());
        EXPECT_EQ(made.parent_path(), temp.path());
        EXPECT_EQ(made.filename().string().rfind("compile-", 0), 0u);
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
        // Nested content shows that the removal is recursive.
        fs::create_directories(made / "model.mlmodelc");
        std::ofstream(made / "model.mlmodelc" / "model.pt") << "x";
    }
    EXPECT_FALSE(fs::exists(made));

    const quillet::test::ScopedEnv missing{"TMPDIR", (temp.path() / "absent").string()};
    EXPECT_THROW(ScratchFolder("compile"), fs::filesystem_error);
}

}  // namespace
}  // namespace vocalith
