/*
 * Starts /usr/bin/Xvfb as a child with -displayfd pointing at a pipe, then reads the display
 * number that the server writes there once it accepts connections. The child's standard streams go
 * to /dev/null, and TCP listening is off. An empty display_ together with why_ records a failure.
 * stop() terminates and reaps the child at most once, and the destructor calls it.
 */
#include "Support/X11/XvfbServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace quillet::test {

XvfbServer::XvfbServer() {
    const char* program = "/usr/bin/Xvfb";
    if (!std::filesystem::exists(program)) {
        why_ = "Xvfb is not installed";
        return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        why_ = "no pipe";
        return;
    }
    pid_ = fork();
    // Child: closes the read end, silences stdio, and execs; exit status 127 only when exec itself
    // failed.
    if (pid_ == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        const std::string fd = std::to_string(fds[1]);
        execl(program, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
              "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its write end, so a server that dies early makes read return 0 and ends
    // the loop.
    close(fds[1]);
    // The server writes its display number once it accepts connections.
    std::string number;
    // Waits up to 60 s, polling every 200 ms and reading one byte at a time until the newline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char c = 0;
        if (read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        why_ = "Xvfb did not start";
        return;
    }
    // For example, "1" read from the pipe gives ":1".
    display_ = ":" + number;
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // waitpid reaps the child, and pid_ = -1 makes the destructor's later call do nothing.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

}  // namespace quillet::test
