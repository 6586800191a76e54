#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace quillet {

// A side file of a recording (speakers.jsonl, screen-names.jsonl), open for appending as long as the
// watcher that writes it lives.
class SideFile {
public:
    // None when the file cannot be opened.
    static std::shared_ptr<SideFile> open(const std::filesystem::path& path);

    explicit SideFile(int fd) : fd_(fd) {}
    ~SideFile();
    SideFile(const SideFile&) = delete;
    SideFile& operator=(const SideFile&) = delete;

    // Appends `line` and a line feed, whole: short writes and interruptions are written on. A failure
    // (a full disk, a removed folder) loses the line and is not reported: it must not stop a recording.
    void appendLine(std::string_view line) const;

private:
    int fd_;
};

}  // namespace quillet
