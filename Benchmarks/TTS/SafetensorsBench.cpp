// The safetensors reader on a 500 MB file: opening it (the header read and checked) and reading every
// tensor, against reading each tensor with pread into an array of its own, not cleared first: the least
// any reader that hands out its own arrays can do.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Support/BenchSupport.hpp"
#include "Vocalith/TTS/Shared/SafetensorsFile.hpp"

namespace {

constexpr int tensorCount = 50;
constexpr size_t tensorBytes = 10'000'000;  // 50 x 10 MB = 500 MB of float32

struct Fixture {
    bench::ScratchFolder folder;
    std::string path = (folder.path() / "weights.safetensors").string();
    std::vector<std::string> names;

    Fixture() {
        std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
        for (int i = 0; i < tensorCount; ++i) {
            names.push_back("layers." + std::to_string(i) + ".weight");
            const size_t begin = static_cast<size_t>(i) * tensorBytes;
            header += ",\"" + names.back() + "\":{\"dtype\":\"F32\",\"shape\":[" + std::to_string(tensorBytes / 4) +
                      "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(begin + tensorBytes) + "]}";
        }
        header += "}";
        FILE* out = std::fopen(path.c_str(), "wb");
        const uint64_t length = header.size();
        std::fwrite(&length, 8, 1, out);
        std::fwrite(header.data(), 1, header.size(), out);
        std::vector<float> values(tensorBytes / 4);
        for (int i = 0; i < tensorCount; ++i) {
            for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(i) + static_cast<float>(k) * 1e-6f;
            std::fwrite(values.data(), 1, tensorBytes, out);
        }
        // Written back before any timing: a flush running underneath slowed the first reads fourfold.
        std::fflush(out);
        ::fsync(::fileno(out));
        std::fclose(out);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

double checksum = 0;

void readAllOurs(const Fixture& f) {
    const auto file = vocalith::SafetensorsFile::open(f.path);
    for (const auto& name : f.names) {
        const auto values = file.floatValues(name);
        checksum += values.back();
    }
}

// The peer: the header's length read, then one pread per tensor into an array of its own.
bool preadAll(int fd, void* into, size_t bytes, off_t at) {
    auto* out = static_cast<char*>(into);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, out, bytes, at);
        if (got <= 0) return false;
        out += got;
        bytes -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

void readAllWithPread(const Fixture& f) {
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t headerLength = 0;
    if (fd < 0 || !preadAll(fd, &headerLength, 8, 0)) std::abort();
    const off_t data = static_cast<off_t>(8 + headerLength);
    for (int i = 0; i < tensorCount; ++i) {
        const std::unique_ptr<float[]> values(new float[tensorBytes / 4]);
        if (!preadAll(fd, values.get(), tensorBytes, data + static_cast<off_t>(i) * static_cast<off_t>(tensorBytes))) std::abort();
        checksum += values[tensorBytes / 4 - 1];
    }
    ::close(fd);
}

void BM_Open(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto file = vocalith::SafetensorsFile::open(f.path);
        benchmark::DoNotOptimize(file.entries().size());
    }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenAndReadAll(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) readAllOurs(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * tensorCount * static_cast<int64_t>(tensorBytes));
}
BENCHMARK(BM_OpenAndReadAll)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Pread(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) readAllWithPread(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * tensorCount * static_cast<int64_t>(tensorBytes));
}
BENCHMARK(BM_Pread)->Unit(benchmark::kMillisecond)->Iterations(3);

void compare() {
    const Fixture& f = fixture();
    bench::pinToOneCore();
    readAllOurs(f);  // the file is in the page cache for both sides
    const int runs = bench::runCount(5);
    std::vector<bench::RunTime> open, ours, peer;
    for (int i = 0; i < runs; ++i) {
        open.push_back(bench::timeInProcess([&] { benchmark::DoNotOptimize(vocalith::SafetensorsFile::open(f.path).entries().size()); }));
        // Each side goes first every other round.
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (i % 2 == 0)) {
                ours.push_back(bench::timeInProcess([&] { readAllOurs(f); }));
            } else {
                peer.push_back(bench::timeInProcess([&] { readAllWithPread(f); }));
            }
        }
    }
    const std::string peerName = "one pread per tensor into its own uncleared array, page cache warm, one core";
    std::vector<double> openSeconds;
    for (const auto& run : open) openSeconds.push_back(run.wall);
    std::printf("figure | safetensors open of a 500 MB file (header read and checked), median of %d | %.3f ms\n", runs,
                bench::median(openSeconds) * 1e3);
    bench::printRatio("safetensors open and read of every tensor, 500 MB", ours, peer, peerName);
    std::printf("figure | checksum | %.1f\n", checksum);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();  // written once, outside every timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compare();
    return 0;
}
