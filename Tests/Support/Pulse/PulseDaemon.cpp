/*
 * Runs a private pulseaudio server as a child process and drives it only through short-lived
 * pactl, paplay and parec children started with posix_spawnp. The constructor sets PULSE_SERVER
 * and the home and XDG variables before startServer, so the server and every later child inherit
 * them. daemon_ holds the server's pid or -1, and unavailable_ holds the reason the start failed.
 * players_ lists every player or recorder, so stop, restart and the destructor can signal and reap
 * them before the server.
 */
#include "Support/Pulse/PulseDaemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "Support/WavFile.hpp"

// posix_spawnp is handed this process's current environment, including the variables the
// constructor set.
extern char** environ;

namespace quillet::test {

namespace {

// Starts a program with its standard output going to `out` (or /dev/null) and standard error to
// /dev/null; returns its process id or -1.
pid_t spawn(const std::vector<std::string>& words, const std::string& out = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Each spawn truncates `out`, so the pactl.out read back holds only the last call's output.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Any non-zero return counts as failure, and pid is reset to -1 rather than relied on.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    // The wait is retried when a signal interrupts it; any other error returns -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal also gives -1, so callers treat it like a failed exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PulseDaemon::PulseDaemon() {
    // startServer gives the same socket path to module-native-protocol-unix, so a restarted server
    // listens where clients already point.
    server_ = "unix:" + (dir_ / "native").string();
    // The server keeps its state and cookie under these; nothing of the machine's is touched.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"PULSE_SERVER", server_},
                                      {"HOME", dir_.path().string()},
                                      {"XDG_RUNTIME_DIR", dir_.path().string()},
                                      {"XDG_CONFIG_HOME", (dir_ / "config").string()}}) {
        env_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    startServer();
}

void PulseDaemon::startServer() {
    // --daemonize=no keeps the spawned pid the server itself, which kill and waitpid depend on.
    // --exit-idle-time=-1 keeps the server running while no client is connected.
    daemon_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "--disable-shm=yes", "--log-target=stderr", "-L",
                     "module-native-protocol-unix socket=" + (dir_ / "native").string() + " auth-anonymous=1",
                     "-L", "module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                     "-L", "module-null-source source_name=silence"});
    if (daemon_ < 0) {
        unavailable_ = "pulseaudio could not be started (is it installed?)";
        return;
    }
    // Generous: on a busy two-core machine the server can take seconds to come up, and a test that
    // gives up on it is skipped, which passes unseen.
    for (int i = 0; i < 1200; ++i) {
        if (pactl({"info"})) return;
        int status = 0;
        // WNOHANG reaps a server that already died without blocking. daemon_ is cleared so no
        // later signal goes to a reaped pid.
        if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            unavailable_ = "pulseaudio exited at start";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    unavailable_ = "pulseaudio did not answer within 60 s";
}

void PulseDaemon::stop() {
    // Each player is signalled and reaped, and the list is cleared so the destructor does not
    // signal them again.
    for (const pid_t player : players_) {
        ::kill(player, SIGTERM);
        waitExit(player);
    }
    players_.clear();
    if (daemon_ > 0) {
        ::kill(daemon_, SIGCONT);  // a frozen server would never take the signal
        ::kill(daemon_, SIGTERM);
        waitExit(daemon_);
        // Reset so pause, resume and the destructor leave the ended server alone.
        daemon_ = -1;
    }
}

bool PulseDaemon::restart() {
    stop();
    startServer();
    // unavailable_ is set by startServer only on failure.
    return unavailable_.empty();
}

PulseDaemon::~PulseDaemon() {
    for (const pid_t player : players_) {
        ::kill(player, SIGTERM);
        waitExit(player);
    }
    if (daemon_ > 0) {
        ::kill(daemon_, SIGCONT);
        ::kill(daemon_, SIGTERM);
        waitExit(daemon_);
    }
}

std::optional<std::string> PulseDaemon::pactl(const std::vector<std::string>& words) {
    std::vector<std::string> command = {"pactl"};
    command.insert(command.end(), words.begin(), words.end());
    const auto out = (dir_ / "pactl.out").string();
    const pid_t pid = spawn(command, out);
    // Output is returned only for exit status 0, so a pactl ended by a signal counts as failed
    // too.
    if (pid < 0 || waitExit(pid) != 0) return std::nullopt;
    return readFile(out);
}

int PulseDaemon::load(const std::string& module, const std::string& arguments) {
    const auto out = pactl({"load-module", module, arguments});
    if (!out) return -1;
    try {
        // stoi skips leading whitespace and stops at the first non-digit, so pactl's "23\n" gives
        // 23. Output with no leading number throws and gives -1.
        return std::stoi(*out);
    } catch (...) {
        return -1;
    }
}

bool PulseDaemon::unload(int module) {
    return pactl({"unload-module", std::to_string(module)}).has_value();
}

int PulseDaemon::sineSource(const std::string& name, int frequency, bool makeDefault) {
    const int module =
        load("module-sine-source",
             "source_name=" + name + " frequency=" + std::to_string(frequency) + " rate=16000");
    if (module >= 0 && makeDefault) setDefaultSource(name);
    return module;
}

pid_t PulseDaemon::pacedToneSource(const std::string& name, bool makeDefault) {
    const std::string room = name + "-room";
    if (load("module-null-sink", "sink_name=" + room + " rate=16000 channels=1") < 0) return -1;
    if (load("module-remap-source", "master=" + room + ".monitor source_name=" + name +
                                        " source_properties=device.description=" + name) < 0) {
        return -1;
    }
    // 16000 samples a second for 120 s, matching the sink's rate. sin(0.2 i) at 16 kHz is about
    // 509 Hz, at amplitude 0.3.
    std::vector<float> tone(16000 * 120);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * static_cast<float>(std::sin(0.2 * static_cast<double>(i)));
    const auto wav = dir_ / (name + ".wav");
    writeWavFile(wav, 16000, 1, tone);
    const pid_t pid = spawn({"paplay", "--device=" + room, wav.string()});
    if (pid <= 0) return -1;
    players_.push_back(pid);
    if (makeDefault) setDefaultSource(name);
    return pid;
}

bool PulseDaemon::setDefaultSource(const std::string& name) {
    return pactl({"set-default-source", name}).has_value();
}

pid_t PulseDaemon::play(const std::filesystem::path& wav, const std::string& id) {
    // No --device is given, so the file plays on the default sink.
    const pid_t pid = spawn({"paplay", "--property=application.id=" + id, wav.string()});
    if (pid > 0) players_.push_back(pid);
    return pid;
}

pid_t PulseDaemon::recordAs(const std::string& id) {
    // spawn's default output, /dev/null, is what discards the recorded audio.
    const pid_t pid = spawn({"parec", "--property=application.id=" + id, "--raw"});
    if (pid > 0) players_.push_back(pid);
    return pid;
}

void PulseDaemon::stopPlayer(pid_t player) {
    // Only pids in players_ are signalled; an unknown pid is ignored. The loop returns right after
    // erase, which leaves the iterator invalid.
    for (auto it = players_.begin(); it != players_.end(); ++it) {
        if (*it != player) continue;
        ::kill(player, SIGTERM);
        waitExit(player);
        players_.erase(it);
        return;
    }
}

void PulseDaemon::waitPlayer(pid_t player) {
    for (auto it = players_.begin(); it != players_.end(); ++it) {
        if (*it != player) continue;
        // Blocks, with no timeout, until the player exits on its own.
        waitExit(player);
        players_.erase(it);
        return;
    }
}

void PulseDaemon::pause() {
    if (daemon_ > 0) ::kill(daemon_, SIGSTOP);
}

void PulseDaemon::resume() {
    if (daemon_ > 0) ::kill(daemon_, SIGCONT);
}

}  // namespace quillet::test
