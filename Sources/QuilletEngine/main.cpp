#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/AllocatorSettings.hpp"
#include "QuilletEngine/Engine.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Output.hpp"
#include "QuilletEngine/SignalCleanup.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/ProfilingLog.hpp"

int main(int argc, char** argv) {
    using namespace quillet;

    // A closed pipe must fail a write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // An interrupted write must not leave its hidden temporary file behind.
    SignalCleanup::install();

    // The JSON channel is a private copy of standard output; everything else that prints to standard
    // output (libraries included) lands on standard error, so only protocol lines reach the reader.
    if (const int channel = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3); channel >= 0) {
        Output::setJsonDescriptor(channel);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }

    vocalith::AppLogger::setDefaultSubsystem("app.quillet.engine");
    // The diarizer's timing lines are for whoever debugs the engine, not for every caller's standard error.
    if (const char* debug = std::getenv("QUILLET_DEBUG"); debug && *debug && std::string_view(debug) != "0") {
        vocalith::setEmitsProfileLog(true);
    }
    // The text recogniser's thread library reads this when it loads, perhaps while a recording's threads
    // run; set while the process still has one thread. A user's own setting wins.
    ::setenv("OMP_THREAD_LIMIT", "1", 0);
    // Read when LibTorch loads, which may be beside a job's other work (models load while audio decodes);
    // the library would set them then. OpenBLAS then starts no pool of its own (the backend runs it one
    // thread per caller anyway), and OpenMP's workers sleep rather than spin.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
    ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
    // A job is model calls that allocate the same large tensors again and again: reused, not faulted in
    // afresh each time (that doubled the diarizer's processor time).
    platform::ml::retainFreedMemory();

    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        run(words);
    } catch (const EngineError& error) {
        Output::fail(error);
    } catch (const std::filesystem::filesystem_error& error) {
        // A file the work needed could not be reached: that is the work failing, not the engine.
        Output::fail(EngineError::processingFailed(error.what()));
    } catch (const std::exception& error) {
        Output::fail(EngineError::internal(error.what()));
    } catch (...) {
        Output::fail(EngineError::internal("Unknown error"));
    }
    Output::exitProcess(0);
}
