#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillet::test {

// A fresh folder under TMPDIR, removed with everything in it when the value goes away.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quillet-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the old value on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Captures what the process writes to a file descriptor (stderr by default) while alive.
class CaptureFd {
public:
    explicit CaptureFd(int fd = 2);
    ~CaptureFd();
    CaptureFd(const CaptureFd&) = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;
    // Stops capturing (once) and returns everything written.
    std::string finish();

private:
    int fd_;
    int saved_ = -1;
    std::string file_;
    bool finished_ = false;
    std::string text_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents);

}  // namespace quillet::test
