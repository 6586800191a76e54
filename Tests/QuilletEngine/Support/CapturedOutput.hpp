/*
 * Redirects the engine's JSON output descriptor to a file in a private temporary directory for the
 * object's lifetime, restoring the previous descriptor on destruction. text returns the whole file
 * and lines splits it at newlines.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QuilletEngine/Output.hpp"
#include "Support/TempDir.hpp"

namespace quillet::test {

// Points the engine's JSON channel at a file for as long as it lives.
class CapturedOutput {
public:
    CapturedOutput() {
        // O_APPEND keeps writes from several threads at the end of the file; O_TRUNC starts each
        // capture empty.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        previous_ = Output::jsonDescriptor();
        Output::setJsonDescriptor(fd_);
    }
    ~CapturedOutput() {
        Output::setJsonDescriptor(previous_);
        ::close(fd_);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string text() const { return readFile(path_); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string all = text();
        // Only newline-terminated lines are returned; a trailing piece without a newline is
        // dropped.
        for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
            out.push_back(all.substr(start, end - start));
        }
        return out;
    }

private:
    // dir_ is declared before path_, so the directory exists when the path is built and is removed
    // only after the destructor has closed fd_.
    TempDir dir_{"output"};
    std::filesystem::path path_ = dir_ / "channel";
    int fd_ = -1;
    // Starts as 1 (standard output); the constructor overwrites it before redirecting.
    int previous_ = 1;
};

}  // namespace quillet::test
