// Loopback download of a large file from the test hub: FileDownloader against the curl program on the
// same address, and the hub alone (curl to /dev/null) to show the server is not what limits either.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Support/Hub/TestHub.hpp"
#include "Vocalith/Shared/Download/FileDownloader.hpp"

namespace {

const std::string kRepo = "bench/files";

std::uint64_t sizeFor(const benchmark::State& state) { return static_cast<std::uint64_t>(state.range(0)) << 20; }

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

std::string urlFor(const benchmark::State& state) {
    return hub().resolveURL(kRepo, std::to_string(state.range(0)) + ".bin");
}

std::filesystem::path scratchFolder() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("quillet-download-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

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
    ResidentSampler() : start_(residentKiB()), peak_(start_) {
        thread_ = std::thread([this] {
            while (!done_) {
                std::int64_t now = residentKiB();
                if (now > peak_) peak_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~ResidentSampler() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double growthMiB() const { return static_cast<double>(peak_ - start_) / 1024.0; }

private:
    std::int64_t start_;
    std::atomic<std::int64_t> peak_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

void runCurl(benchmark::State& state, const std::string& output) {
    std::string command = "curl -s -f -o '" + output + "' '" + urlFor(state) + "'";
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
}

void BM_HubAloneCurlToDevNull(benchmark::State& state) {
    for (auto _ : state) runCurl(state, "/dev/null");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeFor(state)));
}

void BM_CurlToFile(benchmark::State& state) {
    auto file = scratchFolder() / "curl.bin";
    for (auto _ : state) {
        runCurl(state, file.string());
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
        ResidentSampler sampler;
        platform::net::Request request(urlFor(state), 1800);
        vocalith::FileDownloader::download(request, "model.bin", static_cast<std::int64_t>(sizeFor(state)), file, {}, 1,
                                           1, vocalith::DownloadConfig::defaults(), std::nullopt);
        sampler.stop();
        growth = std::max(growth, sampler.growthMiB());
        state.PauseTiming();
        std::filesystem::remove(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeFor(state)));
    state.counters["rss_growth_MiB"] = growth;
}

// Alternates the two clients on the same file, each starting first every other round and each file deleted
// before the next transfer, so that machine load and page-cache write-back hit both alike.
void BM_FileDownloaderVersusCurl(benchmark::State& state) {
    auto ours = scratchFolder() / "ours.bin.partial";
    auto theirs = scratchFolder() / "curl.bin";
    double oursSeconds = 0, curlSeconds = 0;
    int round = 0;
    auto timed = [](auto&& body) {
        auto start = std::chrono::steady_clock::now();
        body();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto runOurs = [&] {
        platform::net::Request request(urlFor(state), 1800);
        vocalith::FileDownloader::download(request, "ours.bin", static_cast<std::int64_t>(sizeFor(state)), ours, {}, 1, 1,
                                           vocalith::DownloadConfig::defaults(), std::nullopt);
    };
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            bool oursNow = (turn == 0) == (round % 2 == 0);
            if (oursNow) {
                oursSeconds += timed(runOurs);
            } else {
                curlSeconds += timed([&] { runCurl(state, theirs.string()); });
            }
            state.PauseTiming();
            std::filesystem::remove(oursNow ? ours : theirs);
            state.ResumeTiming();
        }
        ++round;
    }
    double mib = static_cast<double>(state.iterations() * sizeFor(state)) / (1 << 20);
    state.counters["curl_MiBps"] = mib / curlSeconds;
    state.counters["ours_MiBps"] = mib / oursSeconds;
    state.counters["ours_over_curl"] = curlSeconds / oursSeconds;
}

}  // namespace

BENCHMARK(BM_HubAloneCurlToDevNull)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlToFile)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileDownloaderVersusCurl)->Arg(1024)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileDownloaderToFile)->Arg(256)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratchFolder());
    return 0;
}
