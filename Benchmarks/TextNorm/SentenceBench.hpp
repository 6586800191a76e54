// What the text-normalisation benchmarks share: random draws for their sentence sets, the loop that
// normalises a whole set per iteration, the --show listing and a main that offers it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "TextNorm/lib/c_interface.h"

namespace textnorm_bench {

constexpr std::size_t kSentences = 10000;

class Draw {
public:
    explicit Draw(unsigned seed) : random_(seed) {}

    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    std::string number(int low, int high) { return std::to_string(between(low, high)); }
    // 0 to `high` written with at least two digits: minutes, days, cents
    std::string twoDigits(int high) {
        const int n = between(0, high);
        return (n < 10 ? "0" : "") + std::to_string(n);
    }
    std::string pick(std::initializer_list<const char*> words) {
        return *(words.begin() + between(0, static_cast<int>(words.size()) - 1));
    }

private:
    std::mt19937 random_;
};

// `normalize` takes a NUL-terminated text and returns an owned C string (or NULL) for nemo_free_string.
template <typename Normalize>
void normalizeAll(benchmark::State& state, const std::vector<std::string>& sentences, Normalize normalize) {
    std::size_t done = 0;
    for (auto _ : state) {
        for (const auto& sentence : sentences) {
            char* out = normalize(sentence.c_str());
            benchmark::DoNotOptimize(out);
            nemo_free_string(out);
        }
        done += sentences.size();
    }
    state.counters["sentences_per_second"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

template <typename Normalize>
int printSamples(const std::vector<std::string>& sentences, std::size_t count, Normalize normalize) {
    for (std::size_t i = 0; i < count && i < sentences.size(); ++i) {
        char* out = normalize(sentences[i].c_str());
        std::printf("%s\n  -> %s\n", sentences[i].c_str(), out ? out : "(null)");
        nemo_free_string(out);
    }
    return 0;
}

// `program --show` lists samples; anything else runs the benchmarks.
inline int runBenchmarks(int argc, char** argv, int (*show)()) {
    if (argc == 2 && std::strcmp(argv[1], "--show") == 0) return show();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace textnorm_bench
