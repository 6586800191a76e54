#include "QuilletEngine/Record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QuilletEngine/Capture.hpp"
#include "QuilletEngine/Engine.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/JsonWriter.hpp"
#include "QuilletEngine/MeetingRecorderSession.hpp"
#include "QuilletEngine/Output.hpp"
#include "QuilletEngine/ProcessTap.hpp"
#include "QuilletEngine/RecorderEvents.hpp"
#include "QuilletEngine/SignalCleanup.hpp"

namespace quillet {

namespace {

// Every signal from outside that would end the process (SIGTERM from a process manager, SIGINT and
// SIGQUIT from a terminal, SIGHUP when it closes, a timer's or a resource limit's, a user's SIGUSR1)
// finishes a recording like "stop": ending the process there would leave chunks, and lose what the
// capture had not handed to the tracks yet. The command still exits 0 with "finished", as the
// application expects of a recording that ended well. The handler only writes a byte to a pipe; a
// thread of the command's reads it and does the rest.
std::atomic<int> termWriteEnd{-1};

extern "C" void onTerm(int) {
    const int saved = errno;
    const int fd = termWriteEnd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// From here on these signals no longer end the process: they are kept in a pipe until watchTerm reads
// them. Returns the pipe's read end, or -1 when there is none (the signals then keep their usual effect).
// A signal that was ignored when the engine started (as under nohup) stays ignored.
int catchTerm() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    termWriteEnd = fds[1];
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : SignalCleanup::endingSignals()) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
    return fds[0];
}

// The files a recording writes into its folder: "mic.wav", "system.wav" and their chunks
// ("mic-0001.wav" and on). One such file already there belongs to another recording.
bool isTrackFile(const std::string& name) {
    for (const std::string track : {"mic", "system"}) {
        if (name == track + ".wav") return true;
        if (!name.starts_with(track + "-") || !name.ends_with(".wav")) continue;
        const std::string number = name.substr(track.size() + 1, name.size() - track.size() - 5);
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (number.size() >= 4 && std::all_of(number.begin(), number.end(), digit)) return true;
    }
    return false;
}

// A folder that holds a recording, finished or left in chunks by one that was interrupted (perhaps the
// only copy of that meeting), is not recorded into: its files would be replaced and deleted.
void refuseFolderWithRecording(const std::filesystem::path& dir, const std::string& typed) {
    std::error_code error;
    std::vector<std::string> found;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isTrackFile(name)) found.push_back(name);
    }
    if (error) throw EngineError::outputUnwritable("Could not write " + typed + ": " + error.message());
    if (found.empty()) return;
    std::sort(found.begin(), found.end());
    throw EngineError::usage("--out-dir " + typed + " already holds a recording (" + found.front() +
                             "); choose another folder");
}

void watchTerm(int readEnd, std::function<void()> onSignal) {
    if (readEnd < 0) return;
    std::thread([readEnd, onSignal = std::move(onSignal)] {
        char byte;
        for (;;) {
            const ssize_t n = ::read(readEnd, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            onSignal();
        }
    }).detach();
}

struct MicAppsEvent {
    std::vector<std::string> apps;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("event", "mic-apps").key("apps").beginArray();
        for (const auto& app : apps) json.value(app);
        json.endArray().endObject();
    }
};

}  // namespace

void record(const Args& args) {
    const std::string typed = args.required("--out-dir");
    const std::filesystem::path dir = absolutePath(expandTilde(typed));
    // Caught before anything is recorded: a signal while the capture starts (a slow sound server)
    // finishes the recording once it has started, instead of ending the process with its chunks.
    const int term = catchTerm();
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw EngineError::outputUnwritable("Could not write " + typed + ": " + error.message());
    refuseFolderWithRecording(dir, typed);
    ensureMicPermission();

    // Shared with the control reader and the signal watcher, which outlive this function's frame.
    auto session =
        std::make_shared<MeetingRecorderSession>(dir, args.option("--app"), args.flag("--screen-names"));
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    try {
        session->start(args.option("--mic"), [done] { done->set_value(); });
    } catch (const EngineError&) {
        throw;
    } catch (const std::exception& failure) {
        throw EngineError::recordFailed(failure.what());
    }
    watchTerm(term, [session] { session->finish(); });
    readControl([session](const std::string& word) {
        if (word == "stop")
            session->finish();
        else if (word == "restart-system")
            session->restartSystem();
        else if (word == "live")
            session->startLive();
    });
    finished.wait();
    // Tracks that could not be joined are on disk as chunks; the application must not take the
    // recording for complete.
    if (const auto failure = session->finalizeFailure()) throw EngineError::recordFailed(*failure);
}

void micMonitor() {
    auto running = std::make_shared<std::atomic<bool>>(true);
    readControl([running](const std::string& word) {
        if (word == "stop") *running = false;
    });
    std::optional<std::vector<std::string>> last;
    std::optional<std::chrono::steady_clock::time_point> emptySince;
    while (*running) {
        std::vector<std::string> apps = ProcessTap::bundleIDsRunningInput();
        std::sort(apps.begin(), apps.end());
        apps.erase(std::unique(apps.begin(), apps.end()), apps.end());
        const auto now = std::chrono::steady_clock::now();
        if (!apps.empty()) {
            emptySince.reset();
            if (!last || *last != apps) {
                Output::line(MicAppsEvent{apps});
                last = apps;
            }
        } else {
            if (!emptySince) emptySince = now;
            if ((!last || !last->empty()) && now - *emptySince >= std::chrono::seconds(2)) {
                Output::line(MicAppsEvent{{}});
                last = std::vector<std::string>{};
            }
        }
        // One poll a second; "stop" is noticed within a tenth of that.
        for (int i = 0; i < 10 && *running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace quillet
