/*
 * Builds a private desktop for accessibility tests. It checks that the tools exist, starts Xvfb
 * and a private session bus, and confirms that the accessibility bus and its registry answer. It
 * then runs a Python GTK helper window with the given app name, title and labels, and waits for it
 * to print "ready". Each child runs in its own process group, recorded in groups_ in start order.
 * On any failure the constructor sets skipReason_ and calls stop, which the destructor also runs.
 * stop closes the window's input, ends the groups newest first (escalating to SIGKILL) and
 * restores the saved environment.
 */
#include "Support/Accessibility/AtspiSession.hpp"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace quillet::test {

namespace {

// Reads one line from `fd` within `limit`; empty on time-out or end of input.
std::string readLine(int fd, std::chrono::milliseconds limit) {
    // Reads one byte per read, so nothing after the newline is taken from the descriptor.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The timeout is at least 1 ms, so a deadline under a millisecond does not become a
        // zero-timeout spin. A time-out or an interrupted poll just loops until the deadline.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        char c = 0;
        // End of input or a read error returns empty, the same as a time-out, and discards any
        // partial line.
        if (::read(fd, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line.push_back(c);
    }
    return "";
}

// Starts `argv` in a process group of its own with its standard output on a pipe, and standard input on
// another when `input` is given. Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, int& output, int* input, int keepFd = -1) {
    int out[2];
    int in[2] = {-1, -1};
    // Close-on-exec on both pipes means the child keeps only the copies dup2 makes onto its
    // standard descriptors.
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    if (input && ::pipe2(in, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with a test that is killed
        ::dup2(out[1], STDOUT_FILENO);
        if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDERR_FILENO);
        if (input) ::dup2(in[0], STDIN_FILENO);
        // Clears close-on-exec on keepFd so that descriptor survives execvp into the child
        // program.
        if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
        std::vector<char*> args;
        // execvp takes non-const char pointers but does not write through them; the strings
        // outlive the call because exec replaces the process.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent keeps only the read end of the output pipe and, when asked, the write end of the
    // input pipe.
    output = out[0];
    if (input) {
        ::close(in[0]);
        *input = in[1];
    }
    return pid;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A blocking call on a private connection to `address`; the reply or null.
DBusMessage* callOn(const std::string& address, DBusMessage* call) {
    // Takes ownership of call and always unrefs it; the caller owns the returned reply and must
    // unref it.
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = nullptr;
    if (DBusConnection* c = dbus_connection_open_private(address.c_str(), &error)) {
        // Keeps a dropped connection from exiting the test process.
        dbus_connection_set_exit_on_disconnect(c, FALSE);
        // Registering on the bus must succeed before a method call is sent; the call blocks for at
        // most 20000 ms.
        if (dbus_bus_register(c, &error)) reply = dbus_connection_send_with_reply_and_block(c, call, 20000, &error);
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
    dbus_error_free(&error);
    dbus_message_unref(call);
    return reply;
}

// Whether the session bus starts the accessibility bus and its registry answers there.
bool accessibilityBusAnswers(const std::string& sessionAddress) {
    // Asking the session bus for the accessibility bus's address makes it start the launcher on
    // demand.
    DBusMessage* reply =
        callOn(sessionAddress, dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    const char* text = nullptr;
    const bool gotAddress =
        reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text && *text;
    // The string points into the reply, so it is copied before the reply is released.
    const std::string address = gotAddress ? text : "";
    if (reply) dbus_message_unref(reply);
    if (address.empty()) return false;
    DBusMessage* get = dbus_message_new_method_call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                                    DBUS_INTERFACE_PROPERTIES, "Get");
    const char* interface = "org.a11y.atspi.Accessible";
    const char* property = "ChildCount";
    dbus_message_append_args(get, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    // Only whether a reply came back matters; the pointer is tested after unref and never
    // dereferenced.
    reply = callOn(address, get);
    if (reply) dbus_message_unref(reply);
    return reply != nullptr;
}

}  // namespace

AtspiSession::AtspiSession(const std::string& appName, const std::string& windowTitle,
                           const std::vector<std::string>& labels) {
    const std::string launcher = "/usr/libexec/at-spi-bus-launcher";
    // Every tool must be executable, or the session records which one is missing and starts
    // nothing.
    for (const std::string tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/python3", launcher.c_str()}) {
        if (!executable(tool)) {
            skipReason_ = tool + " is not installed";
            return;
        }
    }
    // Checks that Python can load GTK 3 through gi before anything is started.
    if (std::system("/usr/bin/python3 -c \"import gi; gi.require_version('Gtk', '3.0'); "
                    "from gi.repository import Gtk\" 2>/dev/null") != 0) {
        skipReason_ = "GTK 3 for Python (gir1.2-gtk-3.0) is not installed";
        return;
    }

    // Xvfb picks a free display and writes its number to the descriptor it is given.
    int displayPipe[2];
    // A plain pipe, without close-on-exec, so Xvfb can inherit the write end passed through
    // keepFd.
    if (::pipe(displayPipe) != 0) {
        skipReason_ = "no pipe";
        return;
    }
    int xOut = -1;
    const pid_t xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(displayPipe[1]), "-nolisten", "tcp",
                              "-screen", "0", "640x480x24"},
                             xOut, nullptr, displayPipe[1]);
    ::close(displayPipe[1]);
    // Only a successful spawn is recorded; stop relies on this list both to kill processes and to
    // know their order.
    if (xvfb > 0) groups_.push_back(xvfb);
    const std::string display = readLine(displayPipe[0], std::chrono::seconds(60));
    ::close(displayPipe[0]);
    ::close(xOut);
    if (display.empty()) {
        skipReason_ = "Xvfb did not start";
        stop();
        return;
    }

    int busOut = -1;
    // --print-address=1 writes the bus address to standard output, which is the pipe read next.
    const pid_t bus = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, busOut, nullptr);
    if (bus > 0) groups_.push_back(bus);
    const std::string address = readLine(busOut, std::chrono::seconds(60));
    ::close(busOut);
    if (address.empty()) {
        skipReason_ = "the session bus did not start";
        stop();
        return;
    }
    // Saves the four variables before changing them; stop puts back each old value or unsets the
    // variable.
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE"}) {
        const char* value = std::getenv(name);
        savedEnv_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("NO_AT_BRIDGE");
    // Started on demand by the session bus; the window's bridge and the readers need it up.
    if (!accessibilityBusAnswers(address)) {
        skipReason_ = "the accessibility bus did not start";
        stop();
        return;
    }

    std::vector<std::string> argv = {"/usr/bin/python3", std::string(QUILLET_DESKTOP_HELPERS) + "/gtk_window.py",
                                     appName, windowTitle};
    argv.insert(argv.end(), labels.begin(), labels.end());
    int windowOut = -1;
    // The window's standard input stays open in windowInput_ until stop closes it.
    const pid_t window = spawn(argv, windowOut, &windowInput_);
    if (window > 0) groups_.push_back(window);
    const std::string ready = readLine(windowOut, std::chrono::seconds(60));
    ::close(windowOut);
    // Anything other than the exact line "ready" within 60 s counts as a failed start.
    if (ready != "ready") {
        skipReason_ = "the GTK window did not come up";
        stop();
    }
}

AtspiSession::~AtspiSession() { stop(); }

// Can run more than once: after the first run windowInput_ is -1 and both lists are empty, so the
// destructor's call after a failed constructor does nothing.
void AtspiSession::stop() {
    if (windowInput_ >= 0) ::close(windowInput_);
    windowInput_ = -1;
    // The window first, then the bus (which takes the accessibility bus it launched with it), then X.
    for (auto group = groups_.rbegin(); group != groups_.rend(); ++group) {
        ::kill(-*group, SIGTERM);
        int status = 0;
        // Waits up to 50 × 20 ms = 1 s for the group leader to exit.
        for (int i = 0; i < 50 && ::waitpid(*group, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A leader still running after that gets SIGKILL and a blocking wait, so no child is left
        // behind.
        if (::waitpid(*group, &status, WNOHANG) == 0) {
            ::kill(-*group, SIGKILL);
            ::waitpid(*group, &status, 0);
        }
    }
    groups_.clear();
    // Restores the environment only after every child has been stopped.
    for (const auto& [name, value] : savedEnv_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    savedEnv_.clear();
}

}  // namespace quillet::test
