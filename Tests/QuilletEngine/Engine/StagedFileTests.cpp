#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "QuilletEngine/StagedFile.hpp"
#include "Support/TempDir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

// In a folder that others may write, the temporary name can be swapped for something else before
// the commit: the mode and owner kept from the old output must not land on another file through it,
// and nothing but the file written may take the output's place.
TEST(StagedFile, ATemporaryFileSwappedBeforeTheCommitIsRefused) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& temporary, const fs::path& victim)> swap;
    };
    const std::vector<Case> cases = {
        {"symbolic link", [](const fs::path& t, const fs::path& v) { fs::remove(t); fs::create_symlink(v, t); }},
        {"hard link", [](const fs::path& t, const fs::path& v) { fs::remove(t); fs::create_hard_link(v, t); }},
        {"FIFO", [](const fs::path& t, const fs::path&) { fs::remove(t); ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path out = dir / "out.json";
        const fs::path victim = dir / "victim";
        test::writeFile(out, "old");
        ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
        test::writeFile(victim, "secret");
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        {
            StagedFile file(out);
            file.writeAll("new", 3);
            file.closeDescriptor();
            c.swap(file.temporaryPath(), victim);
            EXPECT_THROW(file.commit(), std::system_error) << c.name;
        }
        EXPECT_EQ(modeOf(victim) & 07777, 0600u) << c.name;
        ASSERT_TRUE(S_ISREG(modeOf(out))) << c.name;
        EXPECT_EQ(test::readFile(out), "old") << c.name;
        EXPECT_EQ(test::readFile(victim), "secret") << c.name;
    }
}

}  // namespace
}  // namespace quillet
