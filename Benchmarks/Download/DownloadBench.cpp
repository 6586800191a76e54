// Loopback downloads of a large file. In process from the test hub (FileDownloader's own figures, and the
// hub alone to show the hub is not what limits them), and as whole processes against the curl program
// from plain static servers that the benchmark starts on 127.0.0.1 and stops itself.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/BenchSupport.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Vocalith/Shared/Download/FileDownloader.hpp"

// The environment passed on to each spawned server.
extern char** environ;

namespace {

const std::string kRepo = "bench/files";
// 1 GiB, the size of the file the static servers serve.
constexpr std::uint64_t kStaticFileBytes = std::uint64_t{1} << 30;

// The benchmark argument is in MiB: 1024 becomes 1024 << 20 = 1,073,741,824 bytes.
std::uint64_t sizeFor(const benchmark::State& state) { return static_cast<std::uint64_t>(state.range(0)) << 20; }

// The hub is started once and shared by every benchmark. The static initializer fills it once with
// 256.bin and 1024.bin, which match the `Arg` values below.
quillet::test::TestHub& hub() {
    static quillet::test::TestHub instance;
    static bool filled = [] {
        for (std::uint64_t mib : {256, 1024}) {
            instance.addGeneratedFile(kRepo, std::to_string(mib) + ".bin", mib << 20);
        }
        return true;
    }();
    (void)filled;
    return instance;
}

// An argument of 256 resolves to the hub's "256.bin".
std::string urlFor(const benchmark::State& state) {
    return hub().resolveURL(kRepo, std::to_string(state.range(0)) + ".bin");
}

// One folder per process id, created on first use and removed at the end of `main`.
std::filesystem::path scratchFolder() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("quillet-download-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

// `substr(6)` drops "VmRSS:"; `stoll` skips the spaces and stops before " kB". A missing line
// gives 0.
std::int64_t residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return 0;
}

// Highest resident size seen while alive, sampled every 20 ms.
class ResidentSampler {
public:
    // `start_` is declared before `peak_`, so it is initialized first and the peak starts at the
    // starting size.
    ResidentSampler() : start_(residentKiB()), peak_(start_) {
        thread_ = std::thread([this] {
            while (!done_) {
                std::int64_t now = residentKiB();
                // Only the sampler thread writes `peak_`, so this check-then-store does not race
                // with another writer.
                if (now > peak_) peak_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~ResidentSampler() { stop(); }
    // Safe to call twice: the destructor calls it again after an explicit `stop`.
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // In MiB. For example, start 100,000 KiB and peak 362,144 KiB give 256 MiB.
    double growthMiB() const { return static_cast<double>(peak_ - start_) / 1024.0; }

private:
    std::int64_t start_;
    std::atomic<std::int64_t> peak_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

void runCurl(benchmark::State& state, const std::string& output) {
    std::string command = "curl -s -f -o '" + output + "' '" + urlFor(state) + "'";
    // With -f, an HTTP error status makes curl exit nonzero, so it is reported rather than counted
    // as a download.
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
}

// Sends the bytes to /dev/null, so only the hub's serving speed is measured.
void BM_HubAloneCurlToDevNull(benchmark::State& state) {
    for (auto _ : state) runCurl(state, "/dev/null");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeFor(state)));
}

void BM_CurlToFile(benchmark::State& state) {
    auto file = scratchFolder() / "curl.bin";
    for (auto _ : state) {
        runCurl(state, file.string());
        // Checking the size and deleting the file are left out of the timed span.
        state.PauseTiming();
        if (std::filesystem::file_size(file) != sizeFor(state)) state.SkipWithError("curl wrote a short file");
        std::filesystem::remove(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeFor(state)));
}

void BM_FileDownloaderToFile(benchmark::State& state) {
    auto file = scratchFolder() / "model.bin.partial";
    double growth = 0;
    for (auto _ : state) {
        // A new sampler per iteration, so each growth figure is measured from that download's
        // starting size.
        ResidentSampler sampler;
        platform::net::Request request(urlFor(state), 1800);
        vocalith::FileDownloader::download(request, "model.bin", static_cast<std::int64_t>(sizeFor(state)), file, {}, 1,
                                           1, vocalith::DownloadConfig::defaults(), std::nullopt);
        // Stopped before the file is removed, so only the download itself is sampled.
        sampler.stop();
        // The largest growth across iterations is the one reported.
        growth = std::max(growth, sampler.growthMiB());
        state.PauseTiming();
        std::filesystem::remove(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeFor(state)));
    state.counters["rss_growth_MiB"] = growth;
}

// The address is zeroed, so the port is 0 and the kernel picks a free one; `getsockname` reads it
// back. The socket is closed so the server can bind that port. Returns -1 on any failure.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

// A successful connect means a server is listening on the port.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

// The folder a static server serves: one file of kStaticFileBytes pattern bytes, written once per run.
std::filesystem::path staticRoot() {
    // Written once per process in 16 MiB chunks: (1 << 30) / (16 << 20) = 64 writes.
    // `patternBytes` takes the offset, so the file holds the same bytes the hub generates. The
    // name 1024.bin matches `url()`.
    static const std::filesystem::path root = [] {
        auto folder = scratchFolder() / "www";
        std::filesystem::create_directories(folder);
        std::ofstream out(folder / "1024.bin", std::ios::binary);
        constexpr std::size_t chunk = std::size_t{16} << 20;
        for (std::uint64_t at = 0; at < kStaticFileBytes; at += chunk) {
            const std::string bytes = quillet::test::TestHub::patternBytes(at, chunk);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        return folder;
    }();
    return root;
}

enum class StaticServerKind { nginx, busybox };

// A plain static file server on 127.0.0.1, started for one benchmark and stopped with it.
class StaticServer {
public:
    // The port is chosen in the initializer list, before the config is written, because the config
    // embeds it.
    explicit StaticServer(StaticServerKind kind) : port_(freeLoopbackPort()) {
        const auto root = staticRoot();
        const auto folder = scratchFolder();
        std::vector<std::string> words;
        if (kind == StaticServerKind::nginx) {
            // One process serving from the page cache with sendfile, as nginx is usually set up for static
            // files; every path it writes is inside the scratch folder, so it runs without privileges.
            const auto config = folder / "nginx.conf";
            // `daemon off` and `master_process off` keep nginx in the spawned process, so the pid
            // that `stop` signals and waits for is the server itself.
            std::ofstream(config) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                  << "pid " << (folder / "nginx.pid").string() << ";\n"
                                  << "error_log " << (folder / "nginx-error.log").string() << ";\n"
                                  << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
                                  << "  client_body_temp_path " << (folder / "nginx-body").string() << ";\n"
                                  << "  proxy_temp_path " << (folder / "nginx-proxy").string() << ";\n"
                                  << "  fastcgi_temp_path " << (folder / "nginx-fastcgi").string() << ";\n"
                                  << "  uwsgi_temp_path " << (folder / "nginx-uwsgi").string() << ";\n"
                                  << "  scgi_temp_path " << (folder / "nginx-scgi").string() << ";\n"
                                  << "  server { listen 127.0.0.1:" << port_ << "; root " << root.string() << "; }\n}\n";
            words = {"nginx", "-p", folder.string(), "-c", config.string(), "-e", (folder / "nginx-error.log").string()};
            // Uses /usr/sbin/nginx when it is executable; otherwise `posix_spawnp` searches PATH.
            if (::access("/usr/sbin/nginx", X_OK) == 0) words[0] = "/usr/sbin/nginx";
        } else {
            // -f keeps busybox httpd in the foreground for the same reason nginx runs with `daemon
            // off`.
            words = {"busybox", "httpd", "-f", "-p", "127.0.0.1:" + std::to_string(port_), "-h", root.string()};
        }
        // The argv pointers point into `words`, which must stay alive until the spawn call
        // returns.
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        // With no port or a failed spawn, the pid is -1 and `running()` reports false.
        if (port_ <= 0 || posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        // Polls up to 500 × 10 ms = 5 s for the server to accept connections.
        for (int i = 0; i < 500 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A server that never accepted is stopped, so `running()` becomes false.
        if (!accepts(port_)) stop();
    }
    ~StaticServer() { stop(); }
    StaticServer(const StaticServer&) = delete;
    StaticServer& operator=(const StaticServer&) = delete;

    bool running() const { return pid_ > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/1024.bin"; }

private:
    // SIGTERM, then `waitpid` to reap the child so it does not linger as a zombie. A pid of -1
    // makes repeated calls do nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    int port_;
    pid_t pid_ = -1;
};

// The running executable's path, so `--fetch` can re-run this same program. Empty if the link
// cannot be read.
std::string selfProgram() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// Whole processes, a 1 GiB file to a file: this program's `--fetch` mode (FileDownloader, as a model
// download runs it) against `curl -s -o FILE`, taking turns, each going first every other round and each
// file deleted before the next transfer, so that load and page-cache write-back fall on both alike. The
// ratio line is of the median times (below 1: ours is faster); the figure line gives the throughputs
// and peak memory.
void BM_WholeProcessDownloadVersusCurl(benchmark::State& state, StaticServerKind kind) {
    StaticServer server(kind);
    if (!server.running()) {
        state.SkipWithError(kind == StaticServerKind::nginx ? "nginx could not be started (nginx-light)"
                                                            : "busybox httpd could not be started");
        return;
    }
    const auto ours = scratchFolder() / "ours.bin";
    const auto theirs = scratchFolder() / "curl.bin";
    const std::string size = std::to_string(kStaticFileBytes);
    std::vector<bench::RunTime> oursRuns, curlRuns;
    double oursPeak = 0, curlPeak = 0;
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            // Round 0 runs ours then curl, round 1 runs curl then ours, and so on.
            const bool oursNow = (turn == 0) == (round % 2 == 0);
            const auto run =
                oursNow ? bench::timeProcess({selfProgram(), "--fetch", server.url(), ours.string(), size}, "/dev/null", true)
                        : bench::timeProcess({"curl", "-s", "-f", "-o", theirs.string(), server.url()}, "/dev/null", true);
            state.PauseTiming();
            const auto& file = oursNow ? ours : theirs;
            std::error_code error;
            // A run counts only if the process succeeded and left exactly 1 GiB on disk.
            const bool whole = run && std::filesystem::file_size(file, error) == kStaticFileBytes;
            std::filesystem::remove(file, error);
            // Also removes the downloader's validator file, so no run starts with one left by the
            // run before.
            std::filesystem::remove(vocalith::FileDownloader::validatorFile(file), error);
            state.ResumeTiming();
            if (!whole) {
                state.SkipWithError(oursNow ? "our download failed" : "curl failed");
                // One failed transfer ends the whole benchmark, so the medians never mix runs that
                // failed.
                return;
            }
            (oursNow ? oursRuns : curlRuns).push_back(*run);
            (oursNow ? oursPeak : curlPeak) = std::max(oursNow ? oursPeak : curlPeak, run->peakMiB);
        }
        ++round;
    }
    const std::string from = kind == StaticServerKind::nginx ? "nginx (sendfile, one worker)" : "busybox httpd";
    bench::printRatio("download of 1 GiB to a file, whole processes, from " + from, oursRuns, curlRuns, "curl -s -o FILE");
    const double mib = static_cast<double>(kStaticFileBytes) / (1 << 20);
    const double oursSeconds = bench::median(bench::walls(oursRuns)), curlSeconds = bench::median(bench::walls(curlRuns));
    // curlSeconds / oursSeconds above 1 means our download was faster.
    std::printf("figure | download of 1 GiB to a file, whole processes, from %s | ours %.0f MiB/s, peer %.0f MiB/s, "
                "ours/peer throughput %.3f | peak RSS ours %.1f MiB, peer %.1f MiB | medians of %zu and %zu runs | "
                "peer: curl -s -o FILE\n",
                from.c_str(), mib / oursSeconds, mib / curlSeconds, curlSeconds / oursSeconds, oursPeak, curlPeak,
                oursRuns.size(), curlRuns.size());
    // Flushed so the figure line is not interleaved with Google Benchmark's own output.
    std::fflush(stdout);
    state.counters["curl_MiBps"] = mib / curlSeconds;
    state.counters["ours_MiBps"] = mib / oursSeconds;
    state.counters["ours_over_curl"] = curlSeconds / oursSeconds;
    state.counters["curl_peak_RSS_MiB"] = curlPeak;
    state.counters["ours_peak_RSS_MiB"] = oursPeak;
}

// The `--fetch URL FILE SIZE` mode: one download as a model download runs it, and nothing else.
int fetch(const std::string& url, const std::string& file, const std::string& size) {
    try {
        platform::net::Request request(url, 1800);
        // The whole requested size is passed as the expected size, and the file given is the
        // destination the benchmark later checks.
        vocalith::FileDownloader::download(request, "1024.bin", std::stoll(size), std::filesystem::path(file), {}, 1, 1,
                                           vocalith::DownloadConfig::defaults(), std::nullopt);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fetch failed: %s\n", error.what());
        return 1;
    }
}

}  // namespace

// Benchmarks run in the order they are registered.
BENCHMARK(BM_HubAloneCurlToDevNull)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlToFile)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeProcessDownloadVersusCurl, nginx_sendfile_one_worker, StaticServerKind::nginx)
    ->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeProcessDownloadVersusCurl, busybox_httpd, StaticServerKind::busybox)
    ->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileDownloaderToFile)->Arg(256)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    // Dispatched before `benchmark::Initialize`, so the fetch arguments are never parsed as
    // benchmark flags and the child process starts no benchmarks.
    if (argc == 5 && std::string(argv[1]) == "--fetch") return fetch(argv[2], argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Removes the scratch folder, including the 1 GiB static file.
    std::filesystem::remove_all(scratchFolder());
    return 0;
}
