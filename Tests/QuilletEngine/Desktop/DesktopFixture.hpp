/*
 * Loads fake desktops from named fixture files and, through CapturedChannel, sends the engine's
 * JSON output to a temporary file for one scope, then restores the earlier descriptor.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Platform/Accessibility/FakeDesktop.hpp"
#include "QuilletEngine/Output.hpp"
#include "Support/TempDir.hpp"

namespace quillet::test {

inline std::shared_ptr<platform::accessibility::FakeDesktop> fixtureDesktop(const std::string& name) {
    return platform::accessibility::FakeDesktop::fromFile(std::filesystem::path(QUILLET_DESKTOP_FIXTURES) / name);
}

// The JSON channel pointed at a file for the life of the value.
class CapturedChannel {
public:
    CapturedChannel() : path_(dir_ / "channel") {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        previous_ = Output::jsonDescriptor();
        Output::setJsonDescriptor(fd_);
    }
    ~CapturedChannel() {
        // Restored before closing, so Output never keeps the closed descriptor.
        Output::setJsonDescriptor(previous_);
        ::close(fd_);
    }
    std::string text() const { return readFile(path_); }

private:
    // Declared before path_: members initialise in this order, and path_ is built from dir_.
    TempDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
    int previous_ = 1;
};

}  // namespace quillet::test
