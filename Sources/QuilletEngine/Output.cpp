/*
 * Writes the engine's JSON lines and results and ends the process on failure. Lines go whole to a
 * descriptor held atomically (standard output until changed) under one process-wide mutex; a
 * result is either written as a line or stored in a file through StagedFile, followed by a line
 * naming the file's absolute path. fail writes an error object to standard error and exits at
 * once.
 */
#include "QuilletEngine/Output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "QuilletEngine/StagedFile.hpp"

namespace quillet::Output {

namespace {

// Atomic so it can be changed while other threads write lines.
std::atomic<int> jsonFd{STDOUT_FILENO};

std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

// Returns false when the descriptor stops taking bytes.
bool writeFully(int fd, const char* bytes, std::size_t size) {
    // write may take only part of the buffer: of 100 bytes it may take 60, and the loop sends the
    // other 40. EINTR is retried; an error or a zero write gives up.
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string withLineFeed(std::string_view encoded) {
    std::string text;
    text.reserve(encoded.size() + 1);
    text.append(encoded);
    text += '\n';
    return text;
}

}  // namespace

int jsonDescriptor() { return jsonFd.load(); }

void setJsonDescriptor(int fd) { jsonFd.store(fd); }

void writeLine(std::string_view encoded) {
    // One write per line keeps a line whole even for a reader that shares the pipe with someone else.
    const std::string text = withLineFeed(encoded);
    // Held across the whole write so lines from different threads never interleave.
    std::lock_guard guard(lock());
    writeFully(jsonFd.load(), text.data(), text.size());
}

void writeResult(const std::string& encoded, const std::optional<std::string>& path) {
    if (!path) {
        writeLine(encoded);
        return;
    }
    namespace fs = std::filesystem;
    const fs::path location(*path);
    std::error_code error;
    const fs::path absolute = fs::absolute(location, error);
    try {
        // Every filesystem failure is raised as system_error so the catch below reports it as
        // outputUnwritable with the path as given.
        if (error) throw std::system_error(error);
        if (absolute.has_parent_path()) {
            fs::create_directories(absolute.parent_path(), error);
            if (error) throw std::system_error(error);
        }
        StagedFile file(absolute);
        file.writeAll(encoded.data(), encoded.size());
        file.commit();
    } catch (const std::system_error& failure) {
        throw EngineError::outputUnwritable("Could not write " + *path + ": " + failure.code().message());
    }
    // The pointer line is printed only after the file was committed.
    line(OutputPointer{absolute.string()});
}

void fail(const EngineError& error) {
    JsonWriter json;
    json.beginObject().key("error").beginObject();
    json.field("code", error.code).field("message", error.message);
    json.endObject().endObject();
    const std::string text = withLineFeed(json.text());
    writeFully(STDERR_FILENO, text.data(), text.size());
    exitProcess(error.exitCode);
}

void exitProcess(int status) {
    // _exit skips stdio's flush, destructors and atexit handlers, so buffered stdio output is
    // flushed here first.
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace quillet::Output
