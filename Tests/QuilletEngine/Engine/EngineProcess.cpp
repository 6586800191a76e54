/*
 * Runs the engine binary as a forked child whose standard streams are redirected to files in a
 * per-run scratch folder, then collects its exit status, processor time, peak memory and output.
 * The constructor writes the input file, prepares any pipes and forks. In the child it resets
 * signals and applies the environment, namespace, folder and memory options before exec. running()
 * polls with wait4 and keeps the resource usage once the child is reaped, and wait() loops on it
 * until exit or a wall-clock or processor-time limit, killing the child at the limit. runEngine
 * pairs construction with wait.
 */
#include "EngineProcess.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "Support/TempDir.hpp"

namespace quillet::test {

namespace {

// An instrumented engine says once that it switched stacks (model code compiles on a stack of its own);
// the notice is the sanitizer's, not the engine's, so a test reading the engine's errors does not see it.
std::string withoutFiberNotice(std::string err) {
    static constexpr std::string_view notice =
        "WARNING: ASan doesn't fully support makecontext/swapcontext functions and may produce false "
        "positives in some cases!\n";
    const std::size_t at = err.find(notice);
    if (at == std::string::npos) return err;
    // Backs up to the start of the line holding the notice. Only when that line starts with "=="
    // is it erased, from its start through the end of the notice, so engine text sharing the line
    // is kept.
    const std::size_t start = err.rfind('\n', at);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    if (err.compare(from, 2, "==") == 0) err.erase(from, at + notice.size() - from);
    return err;
}

// Opens without O_CREAT, so it writes only to files that exist, such as the /proc entries below; a
// short write counts as failure.
bool writeText(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// In the child, before exec: a private mount namespace (in a user namespace of its own when the
// process may not make one otherwise) with a filled one-page tmpfs on `folder`.
bool mountFullFolder(const std::filesystem::path& folder) {
    // A plain mount namespace needs privilege. Without it, a new user namespace maps the caller's
    // uid and gid to root inside, which then allows the mount namespace.
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // The kernel refuses an unprivileged gid_map write until setgroups is denied; the result
        // here is not checked.
        writeText("/proc/self/setgroups", "deny");
        if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return false;
        }
    }
    // Marks every mount private so the tmpfs below stays inside this namespace and never reaches
    // the parent's view.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4k") != 0) return false;
    const int fd = open((folder / ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string page(4096, 'f');
    // Writes 4096-byte pages until a write fails. The folder counts as full only if that failure
    // was ENOSPC.
    while (write(fd, page.data(), page.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
}

}  // namespace

// Lives as long as the EngineProcess, so wait and outSoFar can still read the out and err files
// after the child exits.
struct EngineScratch {
    TempDir dir{"engine-run"};
};

// A non-empty QUILLET_BUILD_DIR overrides the compiled-in QUILLET_ENGINE_PROGRAM.
std::filesystem::path enginePath() {
    if (const char* dir = std::getenv("QUILLET_BUILD_DIR"); dir && *dir)
        return std::filesystem::path(dir) / "quillet-engine";
    return QUILLET_ENGINE_PROGRAM;
}

EngineProcess::EngineProcess(const std::vector<std::string>& args, const EngineOptions& options)
    : scratch_(std::make_unique<EngineScratch>()), options_(options) {
    const auto outPath = scratch_->dir / "out";
    const auto errPath = scratch_->dir / "err";
    const auto inPath = scratch_->dir / "in";
    // An absent input becomes an empty file, so the program reads end of input at once.
    writeFile(inPath, options.input.value_or(""));
    const std::string program = options.program.value_or(enginePath()).string();

    int inputPipe[2] = {-1, -1};
    // Both ends are close-on-exec; dup2 onto 0 clears the flag for the child's copy, so only the
    // parent keeps a write end and closeInput gives the program end of input.
    if (options.keepInputOpen && pipe2(inputPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int deadPipe[2] = {-1, -1};
    if (options.closedStdout || options.closedStderr) {
        if (pipe(deadPipe) != 0) throw std::runtime_error("pipe failed");
        close(deadPipe[0]);  // nobody will ever read: every write fails with EPIPE
    }

    // argv points into words, which must outlive execv; argv[0] is the program path.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // As a terminal or a process manager starts it: every signal at its default action and none
        // blocked, whatever this program set (or inherited, as a shell's background job ignores SIGINT).
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &byDefault, nullptr);
        // The empty sa_mask doubles as the empty signal set, unblocking every signal.
        sigprocmask(SIG_SETMASK, &byDefault.sa_mask, nullptr);
        for (const auto& [name, value] : options.env) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // The mount comes before chdir, so a working folder inside fullFolder is entered on the
        // filled tmpfs rather than the directory beneath it.
        if (options.fullFolder && !mountFullFolder(*options.fullFolder)) _exit(fullDiskUnavailable);
        if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(127);
        // After chdir the program's working folder is a deleted directory; rmdir fails, and the
        // child exits with 127, unless the folder is empty.
        if (options.removedCwd && options.cwd && rmdir(options.cwd->c_str()) != 0) _exit(127);
        const int in = options.keepInputOpen ? inputPipe[0] : open(inPath.c_str(), O_RDONLY);
        const int out =
            options.closedStdout ? deadPipe[1] : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err =
            options.closedStderr ? deadPipe[1] : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Applied last, just before exec, so the child's own setup is not held to the limit.
        if (options.addressSpaceBytes) {
            const rlimit limit{*options.addressSpaceBytes, *options.addressSpaceBytes};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        execv(program.c_str(), argv.data());
        // Exec failure shares 127 with a failed chdir, rmdir or setrlimit.
        _exit(127);
    }
    // The parent drops its write end so that only the child holds one.
    if (deadPipe[1] >= 0) close(deadPipe[1]);
    if (options.keepInputOpen) {
        // The parent keeps only the write end; once the program exits there is no reader, and
        // further writes fail.
        close(inputPipe[0]);
        input_ = inputPipe[1];
    }
}

void EngineProcess::send(const std::string& text) {
    if (input_ < 0) return;
    // A program that already ended must fail the write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(input_, text.data() + done, text.size() - done);
        // An error or a zero write stops sending silently, leaving the rest unsent.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void EngineProcess::closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

std::string EngineProcess::outSoFar() const {
    return readFile(scratch_->dir / "out");
}

namespace {

double seconds(const timeval& time) {
    return double(time.tv_sec) + double(time.tv_usec) * 1e-6;
}

}  // namespace

// A child still running is killed and reaped, so no zombie outlives the object.
EngineProcess::~EngineProcess() {
    closeInput();
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

bool EngineProcess::running() {
    if (reaped_) return false;
    rusage usage{};
    // WNOHANG returns the pid only once the child has ended, and only then is usage filled and
    // kept.
    if (wait4(pid_, &status_, WNOHANG, &usage) == pid_) {
        reaped_ = true;
        reapedProcessorSeconds_ = seconds(usage.ru_utime) + seconds(usage.ru_stime);
        reapedPeakKilobytes_ = usage.ru_maxrss;
    }
    return !reaped_;
}

double EngineProcess::processorSeconds() const {
    if (reaped_) return reapedProcessorSeconds_;
    // Fields 14 and 15 of the process's stat line, counted after the command name, which may hold spaces.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The name is in parentheses and may itself hold ")" or spaces, so the fields are counted
    // after the last ")".
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) return 0;
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string field;
    unsigned long long user = 0, system = 0;
    // The first token after the name is field 3, the state; fields 14 and 15 are user and system
    // time in clock ticks.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) system = std::stoull(field);
    }
    // For example, 250 ticks at 100 ticks per second gives 2.5 s.
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

EngineRun EngineProcess::wait(std::chrono::milliseconds limit, std::optional<double> processorSecondsLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline ||
            (processorSecondsLimit && processorSeconds() > *processorSecondsLimit)) {
            kill(pid_, SIGKILL);
            rusage usage{};
            wait4(pid_, &status_, 0, &usage);
            reaped_ = true;
            reapedProcessorSeconds_ = seconds(usage.ru_utime) + seconds(usage.ru_stime);
            reapedPeakKilobytes_ = usage.ru_maxrss;
            break;
        }
        // Slower polling while processor time is watched, since each check reads /proc.
        std::this_thread::sleep_for(std::chrono::milliseconds(processorSecondsLimit ? 50 : 2));
    }
    EngineRun result;
    // A killed child reports exitCode -1 and its signal, such as SIGKILL after a limit.
    result.exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    result.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    result.processorSeconds = reapedProcessorSeconds_;
    result.peakKilobytes = reapedPeakKilobytes_;
    // A closed stream was never written to a file, so its text stays empty.
    if (!options_.closedStdout) result.out = readFile(scratch_->dir / "out");
    if (!options_.closedStderr) result.err = withoutFiberNotice(readFile(scratch_->dir / "err"));
    return result;
}

EngineRun runEngine(const std::vector<std::string>& args, const EngineOptions& options) {
    EngineProcess process(args, options);
    // Heavy runs wait as long as the machine needs; ctest's own timeout for these tests is the last guard.
    if (options.processorSecondsLimit)
        return process.wait(std::chrono::hours(1), options.processorSecondsLimit);
    return process.wait();
}

}  // namespace quillet::test
