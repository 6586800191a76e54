// Centroid-linkage clustering of random unit-length 256-value embeddings, timed against scipy's
// centroid linkage on the very same data (the peer script), which also checks the merge tree.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "FastClusterWrapper/FastClusterWrapper.hpp"
#include "Support/BenchSupport.hpp"

namespace {

// Length of every embedding.
constexpr size_t kDimension = 256;

// Normal samples divided by their length give points on the unit sphere, stored row after row with
// count rows of 256 values.
std::vector<double> randomUnitEmbeddings(size_t count, uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal;
    std::vector<double> data(count * kDimension);
    for (size_t i = 0; i < count; ++i) {
        double sum = 0;
        for (size_t k = 0; k < kDimension; ++k) {
            data[i * kDimension + k] = normal(generator);
            sum += data[i * kDimension + k] * data[i * kDimension + k];
        }
        for (size_t k = 0; k < kDimension; ++k) data[i * kDimension + k] /= std::sqrt(sum);
    }
    return data;
}

// Each set is built once, on first use, with its size as its seed, so every run sees the same
// data; any count other than 2000 gets the 5000 set.
const std::vector<double>& embeddings(size_t count) {
    static std::vector<double> small = randomUnitEmbeddings(2000, 2000);
    static std::vector<double> large = randomUnitEmbeddings(5000, 5000);
    return count == 2000 ? small : large;
}

bool runLinkage(const std::vector<double>& data, size_t count, std::vector<double>& out) {
    // count - 1 merges of 4 values each, the shape of scipy's linkage matrix; a return of 0 means
    // success.
    out.assign(4 * (count - 1), 0.0);
    return fastcluster_compute_centroid_linkage(data.data(), count, kDimension, out.data(), out.size()) == 0;
}

void BM_CentroidLinkage(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const auto& data = embeddings(count);
    std::vector<double> out;
    for (auto _ : state) {
        if (!runLinkage(data, count, out)) state.SkipWithError("linkage failed");
        benchmark::DoNotOptimize(out.data());
    }
}
// Each size runs for at least 2 s of timed work.
BENCHMARK(BM_CentroidLinkage)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Raw native doubles with no header; the peer script is given the count and dimension as
// arguments.
void writeDoubles(const std::filesystem::path& path, const std::vector<double>& values) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
}

// Times both sides in the same run and checks the trees; returns false on a mismatch or failure.
bool compareWithPeer() {
    // mkdtemp fills in the XXXXXX in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/centroid-linkage-XXXXXX";
    const char* folder = mkdtemp(pattern);
    if (folder == nullptr) return false;
    const std::filesystem::path dir(folder);
    bool allSame = true;
    for (size_t count : {size_t{2000}, size_t{5000}}) {
        const auto& data = embeddings(count);
        std::vector<double> out;
        // best, the fastest of the 3 runs, is for the printed line; the ratio uses all of ours.
        double best = 1e300;
        std::vector<bench::RunTime> ours;
        for (int run = 0; run < 3; ++run) {
            bool ok = true;
            ours.push_back(bench::timeInProcess([&] { ok = runLinkage(data, count, out); }));
            if (!ok) return false;
            best = std::min(best, ours.back().wall);
        }
        // The data and the tree from our last run are written out for the peer script to rerun and
        // compare.
        writeDoubles(dir / "data.bin", data);
        writeDoubles(dir / "ours.bin", out);
        // Arguments: the data file, our tree, the count, the dimension, and 3 runs.
        const std::string command = std::string("/usr/bin/python3 ") + PEER_SCRIPT + " " + (dir / "data.bin").string() + " " +
                                    (dir / "ours.bin").string() + " " + std::to_string(count) + " " +
                                    std::to_string(kDimension) + " 3";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return false;
        std::string peer;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) peer += buffer;
        const int status = pclose(pipe);
        double scipySeconds = 0;
        const auto at = peer.find("scipy_seconds=");
        if (at != std::string::npos) scipySeconds = std::atof(peer.c_str() + at + 14);
        // The trees count as the same only if the script exits 0 and prints same_tree=yes.
        const bool same = status == 0 && peer.find("same_tree=yes") != std::string::npos;
        allSame = allSame && same;
        // The peer's runs as wall:cpu pairs, timed around the linkage call alone, as ours are.
        std::vector<bench::RunTime> scipy;
        if (const auto runs = peer.find("runs="); runs != std::string::npos) {
            const char* at = peer.c_str() + runs + 5;
            double wall = 0, cpu = 0;
            int used = 0;
            // Reads "runs=" followed by wall:cpu pairs separated by commas; %n gives the
            // characters used, so "0.5:0.49,0.52:0.5" yields two runs.
            while (std::sscanf(at, "%lf:%lf%n", &wall, &cpu, &used) == 2) {
                scipy.push_back({wall, cpu, 0});
                at += used;
                if (*at != ',') break;
                ++at;
            }
        }
        bench::printRatio("centroid linkage n=" + std::to_string(count) + " d=" + std::to_string(kDimension), ours, scipy,
                          "scipy.cluster.hierarchy.linkage(method=\"centroid\"), same data, medians of 3 runs in one process");
        std::printf("centroid linkage n=%zu d=%zu: ours %.3f s, scipy %.3f s, speed-up %.2fx, same merge tree: %s\n", count,
                    kDimension, best, scipySeconds, scipySeconds > 0 ? scipySeconds / best : 0.0, same ? "yes" : "NO");
        if (!same) std::printf("  peer said: %s", peer.c_str());
    }
    std::filesystem::remove_all(dir);
    return allSame;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Exits 1 when any tree differs or a step fails, so the check fails the run.
    return compareWithPeer() ? 0 : 1;
}
