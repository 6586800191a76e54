#pragma once

#include <filesystem>
#include <vector>

namespace quillet {

// Keeps a file on the list of files removed when a signal ends the process (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGALRM and the other signals of endingSignals()), for as long as the value lives:
// the hidden temporaries of outputs being written. The list is a fixed table that the signal handler
// only reads, so the handler neither allocates nor locks; after removing the files it lets the signal's
// default action end the process, so the exit status still tells of the signal. A recording takes the
// same signals over to finish its tracks instead.
class SignalCleanup {
  public:
    // Installs the handler for every signal of endingSignals() whose action is still the default one.
    static void install();
    // The signals whose default action ends the process and that the handler takes care of.
    static std::vector<int> endingSignals();

    // A path too long for the table, or a full table, is not registered: the file is then left
    // behind, as without the handler.
    explicit SignalCleanup(const std::filesystem::path& path);
    ~SignalCleanup() { release(); }
    SignalCleanup(const SignalCleanup&) = delete;
    SignalCleanup& operator=(const SignalCleanup&) = delete;

    bool registered() const { return slot_ >= 0; }
    // Takes the path off the list (once the file was renamed or removed).
    void release();

  private:
    int slot_ = -1;
};

}  // namespace quillet
