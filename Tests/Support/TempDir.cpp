/*
 * Gives tests scratch space and process state that undo themselves. TempDir makes a unique folder
 * under $TMPDIR (or /tmp) and deletes it recursively when destroyed. ScopedEnv records a
 * variable's old value before changing it and puts that value back, or removes the variable, when
 * destroyed. CaptureFd points a descriptor at a temporary file, and finish() or the destructor
 * points it back, reads what was written and deletes the file. readFile and writeFile are the
 * byte-exact file helpers they use.
 */
#include "Support/TempDir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quillet::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored so that a folder already gone or partly removable never makes the
    // destructor throw.
    fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied now, because a later setenv may reuse the storage getenv pointed at.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

CaptureFd::CaptureFd(int fd) : fd_(fd) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/capture-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int tmp = mkstemp(buffer.data());
    if (tmp < 0) throw std::runtime_error("mkstemp failed");
    file_ = buffer.data();
    // The original target is kept on a duplicate descriptor so finish() can restore it; the
    // temporary descriptor is closed because fd_ now refers to the same file.
    saved_ = dup(fd_);
    dup2(tmp, fd_);
    close(tmp);
}

CaptureFd::~CaptureFd() { finish(); }

std::string CaptureFd::finish() {
    if (!finished_) {
        finished_ = true;
        // finished_ is set first, so the destructor's call after an explicit finish() only returns
        // the saved text.
        dup2(saved_, fd_);
        close(saved_);
        text_ = readFile(file_);
        std::error_code ignored;
        fs::remove(file_, ignored);
    }
    return text_;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& contents) {
    // Missing parent folders are created, so a test can write a nested path inside a fresh
    // TempDir.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace quillet::test
