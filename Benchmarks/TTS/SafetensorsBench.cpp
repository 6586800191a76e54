// The safetensors reader on a 500 MB file: opening it (the header read and checked) and reading every
// tensor, against mapping the file and copying each tensor out of the mapping, which is the least any
// reader that hands out its own arrays can do.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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

// The peer: map the file, then one copy per tensor into an array of its own.
void readAllMapped(const Fixture& f) {
    const int fd = ::open(f.path.c_str(), O_RDONLY);
    struct stat info {};
    ::fstat(fd, &info);
    const auto size = static_cast<size_t>(info.st_size);
    auto* map = static_cast<const uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    ::close(fd);
    uint64_t headerLength = 0;
    std::memcpy(&headerLength, map, 8);
    const uint8_t* data = map + 8 + headerLength;
    for (int i = 0; i < tensorCount; ++i) {
        std::vector<float> values(tensorBytes / 4);
        std::memcpy(values.data(), data + static_cast<size_t>(i) * tensorBytes, tensorBytes);
        checksum += values.back();
    }
    ::munmap(const_cast<uint8_t*>(map), size);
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

void BM_MmapAndCopy(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) readAllMapped(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * tensorCount * static_cast<int64_t>(tensorBytes));
}
BENCHMARK(BM_MmapAndCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

void compare() {
    const Fixture& f = fixture();
    bench::pinToOneCore();
    readAllOurs(f);  // the file is in the page cache for both sides
    const int runs = bench::runCount(5);
    std::vector<bench::RunTime> open, ours, peer;
    for (int i = 0; i < runs; ++i) {
        open.push_back(bench::timeInProcess([&] { benchmark::DoNotOptimize(vocalith::SafetensorsFile::open(f.path).entries().size()); }));
        ours.push_back(bench::timeInProcess([&] { readAllOurs(f); }));
        peer.push_back(bench::timeInProcess([&] { readAllMapped(f); }));
    }
    const std::string peerName = "mmap of the file and one memcpy per tensor into its own array, page cache warm, one core";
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
