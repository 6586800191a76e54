// What the text-normalisation benchmarks share: random draws for their sentence sets, the loop that
// normalises a whole set per iteration, the --show listing and a main that offers it, and the comparison
// with the same program linked against the library compiled one file at a time.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "Support/BenchSupport.hpp"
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
    state.counters["sentences_per_second"] =
        benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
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

// A sentence set of a program, by the name the comparison below gives it.
struct SentenceSet {
    const char* name;
    std::vector<std::string> (*make)();
    char* (*normalize)(const char*);
};

// One side of the comparison: the set normalised three times over in a process of its own.
inline int normalizeSetThrice(const SentenceSet& set) {
    const auto sentences = set.make();
    for (int pass = 0; pass < 3; ++pass) {
        for (const auto& sentence : sentences) {
            char* out = set.normalize(sentence.c_str());
            benchmark::DoNotOptimize(out);
            nemo_free_string(out);
        }
    }
    return 0;
}

// This program against `twin`, the same program linked with the library compiled one file at a time, both
// pinned to this core and taking turns: the run-time cost of compiling the library in units (GCC's
// inliner budgets a unit as a whole, and once short literal comparisons stopped being inlined the
// sentence drivers lost a fifth of their speed with no source change).
inline void compareWithFileAtATimeBuild(const char* self, const char* twin,
                                        std::initializer_list<SentenceSet> sets) {
    const int runs = bench::runCount(5);
    for (const SentenceSet& set : sets) {
        std::vector<bench::RunTime> ours, peer;
        for (int run = 0; run < runs; ++run) {
            const auto one = [&](const char* program, std::vector<bench::RunTime>& into) {
                if (const auto time = bench::timeProcess({program, "--normalize-set", set.name}))
                    into.push_back(*time);
            };
            if (run % 2) {
                one(twin, peer);
                one(self, ours);
            } else {
                one(self, ours);
                one(twin, peer);
            }
        }
        bench::printRatio(
            std::string(set.name) + ": 3 x " + std::to_string(kSentences) +
                " sentences, this build of the library against its files compiled one at a time",
            ours, peer, "the same program and sources, the library built without units, same flags");
    }
}

// `program --show` lists samples; `program --normalize-set NAME` is one side of the comparison; anything
// else runs the benchmarks, then, when the program was built with its twin, the comparison.
inline int runBenchmarks(int argc, char** argv, int (*show)(), std::initializer_list<SentenceSet> sets = {}) {
    if (argc == 2 && std::strcmp(argv[1], "--show") == 0) return show();
    if (argc == 3 && std::strcmp(argv[1], "--normalize-set") == 0) {
        for (const SentenceSet& set : sets) {
            if (std::strcmp(set.name, argv[2]) == 0) return normalizeSetThrice(set);
        }
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::pinToOneCore();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#ifdef TEXTNORM_BENCH_FILE_AT_A_TIME
    compareWithFileAtATimeBuild(std::filesystem::read_symlink("/proc/self/exe").c_str(),
                                TEXTNORM_BENCH_FILE_AT_A_TIME, sets);
#endif
    return 0;
}

}  // namespace textnorm_bench
