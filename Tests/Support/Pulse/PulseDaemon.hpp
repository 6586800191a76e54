#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/TempDir.hpp"

namespace quillet::test {

// A sound server of the test's own: no configuration of the machine's is read, its socket lives in a
// temporary folder, and PULSE_SERVER points this process (and the children it starts) at it. It has a
// null sink "speakers" (the default sink) and a null source "silence"; tests add sources and players.
class PulseDaemon {
public:
    PulseDaemon();
    // Stops every player and the server.
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // Why the server could not be started, for GTEST_SKIP; empty when it runs.
    const std::string& unavailable() const { return unavailable_; }
    const std::string& server() const { return server_; }

    // pactl with these words; returns its standard output, or nullopt when it failed.
    std::optional<std::string> pactl(const std::vector<std::string>& words);
    // Loads a module; returns its index, or -1.
    int load(const std::string& module, const std::string& arguments);
    bool unload(int module);
    // A source playing a tone, made the default source when asked.
    int sineSource(const std::string& name, int frequency, bool makeDefault);
    bool setDefaultSource(const std::string& name);
    // A source that delivers a tone at a live microphone's pace (module-sine-source hands over seconds
    // at once): the tone plays into a sink of its own, whose monitor is remapped into an ordinary
    // source. Returns the player, whose end (stopPlayer) leaves the source delivering silence; -1 on
    // failure.
    pid_t pacedToneSource(const std::string& name, bool makeDefault);
    // Plays a WAV file on the default sink as application `id` (until its end or stopPlayer); returns the
    // player's process id.
    pid_t play(const std::filesystem::path& wav, const std::string& id);
    // Records from the default source as application `id` (its audio discarded) until stopPlayer.
    pid_t recordAs(const std::string& id);
    void stopPlayer(pid_t player);
    // Waits for a player to reach the end of its file.
    void waitPlayer(pid_t player);
    // Stops the server (and every player) and starts a fresh one on the same socket, as a sound
    // server that restarts does; the modules tests loaded are gone. False when it did not come back.
    bool restart();
    // Stops the server (and every player) for good, as a sound server that dies does.
    void stop();
    // Freezes the server (it then answers nobody) and lets it go on.
    void pause();
    void resume();

private:
    void startServer();

    TempDir dir_{"pulse"};
    std::string server_;
    std::string unavailable_;
    pid_t daemon_ = -1;
    std::vector<pid_t> players_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace quillet::test
