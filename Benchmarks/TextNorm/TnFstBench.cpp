// nemo_tn_fst on English sentences with numbers, on one thread, and the cost of the first call (which
// loads the English grammars), each measured in a fresh process.
//
//   textnorm_tn_fst_bench [benchmark flags]
//   textnorm_tn_fst_bench --show     prints a few sentences of the set and their spoken forms

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TextNorm/SentenceBench.hpp"
#include "TextNorm/Support/LibraryComposition.hpp"
#include "TextNorm/fst/archives.hpp"
#include "TextNorm/fst/driver_with.hpp"
#include "TextNorm/fst/engine.hpp"
#include "TextNorm/fst/languages.hpp"
#include "TextNorm/lib/c_interface.h"

namespace {

using textnorm_bench::kSentences;

std::vector<std::string> englishSentences() {
    textnorm_bench::Draw draw(20240611);
    const auto number = [&](int limit) { return draw.number(0, limit); };
    const auto pick = [&](std::initializer_list<const char*> words) { return draw.pick(words); };
    const char* const suffixes[] = {"th", "st", "nd", "rd"};
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        switch (i % 5) {
            case 0:
                s = "On day " + number(31) + " we sold " + number(5000) + " " + pick({"apples", "tickets", "books"}) +
                    " for " + number(99) + "." + number(9) + number(9) + " dollars each.";
                break;
            case 1:
                s = "The temperature fell to -" + number(40) + " degrees, and " + number(999) + "," +
                    draw.number(100, 999) + " homes lost power.";
                break;
            case 2: {
                const int n = draw.between(4, 99);
                const int last = n % 10;
                const char* suffix = (n / 10 == 1 || last == 0 || last > 3) ? suffixes[0] : suffixes[last];
                s = "She finished " + std::to_string(n) + suffix + " out of " + number(20000) + " runners in " +
                    number(5) + " hours.";
                break;
            }
            case 3:
                s = pick({"Roughly", "About", "Nearly"}) + std::string(" ") + number(100) + "." + number(99) +
                    " percent of the " + number(3000000) + " voters agreed (" + number(12) + " regions).";
                break;
            default:
                s = "Call me at " + number(12) + " or on the " + number(3) + "1st floor; room " + number(900) +
                    " is " + pick({"open", "closed"}) + ".";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Sentences mixing the English classes: money, measures, times, dates, fractions, telephone numbers,
// e-mail addresses and abbreviations.
std::vector<std::string> englishClassSentences() {
    textnorm_bench::Draw draw(20261212);
    const auto number = [&](int low, int high) { return draw.number(low, high); };
    const auto two = [&]() {
        const int n = draw.between(0, 59);
        return (n < 10 ? "0" : "") + std::to_string(n);
    };
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        switch (i % 4) {
            case 0:
                s = "On " + number(1, 12) + "/" + number(1, 28) + "/" + number(1990, 2030) + " at " +
                    number(0, 23) + ":" + two() + " it cost $" + number(1, 999) + "." + two() + " for " +
                    number(1, 20) + " kg.";
                break;
            case 1:
                s = "Dr. Lee ran " + number(2, 42) + "." + number(0, 9) + " km in " + number(1, 5) +
                    " 1/2 hours, " + number(1, 99) + "% faster than on March " + number(1, 28) + ", " +
                    number(1990, 2030) + ".";
                break;
            case 2:
                s = "Call " + number(200, 999) + "-" + number(100, 999) + "-" + number(1000, 9999) +
                    " or mail info" + number(1, 99) + "@example.com before " + number(1, 12) + " pm.";
                break;
            default:
                s = "It was -" + number(1, 30) + " °C, so " + number(1, 9) + "/" + number(2, 16) +
                    " of the " + number(2, 5000) + " guests paid €" + number(5, 500) + " each, i.e. " +
                    number(2, 9) + " times more.";
        }
        out.push_back(std::move(s));
    }
    return out;
}

char* englishTnFst(const char* text) { return nemo_tn_fst(text, "en"); }

void BM_TnFstEnglishClassSentences(benchmark::State& state) {
    const auto sentences = englishClassSentences();
    nemo_free_string(nemo_tn_fst("warm up 1", "en"));
    textnorm_bench::normalizeAll(state, sentences, englishTnFst);
    for (const char* name : {"en_classify.fst", "en_verbalize.fst", "en_postprocess.fst"}) {
        const auto* archive = textnorm::fst::archives::find(name);
        if (archive) state.counters[std::string(name) + "_bytes"] = static_cast<double>(archive->size);
    }
}
BENCHMARK(BM_TnFstEnglishClassSentences)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TnFstEnglishSentences(benchmark::State& state) {
    const auto sentences = englishSentences();
    nemo_free_string(nemo_tn_fst("warm up 1", "en"));
    textnorm_bench::normalizeAll(state, sentences, englishTnFst);
}
BENCHMARK(BM_TnFstEnglishSentences)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The peer: the same English grammars and driver, each grammar applied through OpenFst's own
// composition, trimming and epsilon removal instead of the engine's direct composition.
void runWithLibraryComposition(benchmark::State& state, const std::vector<std::string>& sentences) {
    namespace f = textnorm::fst;
    const auto& classify = f::en::CLASSIFY.get();
    const auto& verbalize = f::en::VERBALIZE.get();
    const auto& post = f::en::POST.get();
    std::size_t done = 0;
    for (auto _ : state) {
        for (const auto& sentence : sentences) {
            auto spoken = f::driver::detail::normalizeWith(textnorm::test::applyWithLibraryComposition, classify,
                                                           verbalize, &post, sentence, " ");
            benchmark::DoNotOptimize(spoken);
        }
        done += sentences.size();
    }
    state.counters["sentences_per_second"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

void BM_EnglishClassSentencesWithOpenFstComposition(benchmark::State& state) {
    runWithLibraryComposition(state, englishClassSentences());
}
BENCHMARK(BM_EnglishClassSentencesWithOpenFstComposition)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EnglishSentencesWithOpenFstComposition(benchmark::State& state) {
    runWithLibraryComposition(state, englishSentences());
}
BENCHMARK(BM_EnglishSentencesWithOpenFstComposition)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Runs this program again with --first-call and reads the child's measurement of its first request.
void BM_TnFstFirstCallFreshProcess(benchmark::State& state) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        state.SkipWithError("cannot find this program");
        return;
    }
    const std::string command = std::string("'") + self + "' --first-call";
    double worst = 0;
    for (auto _ : state) {
        FILE* child = popen(command.c_str(), "r");
        if (!child) {
            state.SkipWithError("cannot start a fresh process");
            return;
        }
        double microseconds = -1;
        if (std::fscanf(child, "%lf", &microseconds) != 1) microseconds = -1;
        if (pclose(child) != 0 || microseconds < 0) {
            state.SkipWithError("the fresh process failed");
            return;
        }
        worst = std::max(worst, microseconds);
        state.SetIterationTime(microseconds / 1e6);
    }
    state.counters["worst_ms"] = worst / 1000.0;
}
BENCHMARK(BM_TnFstFirstCallFreshProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Prints the first sentences of the set with their spoken forms.
int showSamples() {
    auto sentences = englishClassSentences();
    sentences.resize(4);
    const auto numbers = englishSentences();
    sentences.insert(sentences.end(), numbers.begin(), numbers.begin() + 10);
    return textnorm_bench::printSamples(sentences, sentences.size(), englishTnFst);
}

int firstCall() {
    const auto start = std::chrono::steady_clock::now();
    char* spoken = nemo_tn_fst("I have 23 apples.", "en");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!spoken) return 1;
    nemo_free_string(spoken);
    std::printf("%.1f\n", std::chrono::duration<double, std::micro>(elapsed).count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--first-call") == 0) return firstCall();
    return textnorm_bench::runBenchmarks(argc, argv, showSamples);
}
