// nemo_normalize_sentence over spoken-form sentences (what a recogniser writes) on one thread.
// Target: at least 5,000 sentences per second.
//
//   textnorm_itn_sentence_bench [benchmark flags]
//   textnorm_itn_sentence_bench --show     prints a few sentences of the set and their written forms

#include <array>
#include <string>
#include <vector>

#include "TextNorm/SentenceBench.hpp"

namespace {

using textnorm_bench::kSentences;

// Spoken English for 0 to 9999, the way a recogniser writes it.
std::string spoken(int n) {
    // Names 0 to 19 directly. tens is indexed by n / 10, and its first two empty slots are never
    // read, because n < 20 returns before reaching it.
    static const std::array<const char*, 20> ones = {
        "zero",     "one",     "two",     "three",     "four",     "five",    "six",
        "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
        "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
    static const std::array<const char*, 10> tens = {"",      "",      "twenty",  "thirty", "forty",
                                                     "fifty", "sixty", "seventy", "eighty", "ninety"};
    // Recursion by hundreds and thousands with no "and". For example, 4215 gives spoken(4) + "
    // thousand " + spoken(215), which is "four thousand two hundred fifteen", and 40 gives "forty"
    // with no trailing space.
    if (n < 20) return ones[static_cast<std::size_t>(n)];
    if (n < 100)
        return std::string(tens[static_cast<std::size_t>(n / 10)]) +
               (n % 10 ? std::string(" ") + ones[static_cast<std::size_t>(n % 10)] : "");
    if (n < 1000) return spoken(n / 100) + " hundred" + (n % 100 ? " " + spoken(n % 100) : "");
    return spoken(n / 1000) + " thousand" + (n % 1000 ? " " + spoken(n % 1000) : "");
}

// What a recogniser writes in a meeting: capitals and punctuation, contractions, and numbers in about
// two sentences of three.
std::vector<std::string> spokenSentences() {
    // A fixed seed gives the same set on every call, so the benchmark, --show and --normalize-set
    // see the same sentences. Within one concatenation, the language leaves the order of draw
    // calls open, so the exact numbers can differ between compilers.
    textnorm_bench::Draw draw(20261212);
    const auto number = [&](int low, int high) { return draw.between(low, high); };
    const auto pick = [&](std::initializer_list<const char*> words) { return draw.pick(words); };
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        // Nine templates rotate by index, and cases 0, 1, 3, 5 and 6 carry numbers.
        switch (i % 9) {
            case 0:
                s = "We paid " + spoken(number(2, 999)) + " dollars and " + spoken(number(1, 99)) +
                    " cents for " + spoken(number(1, 20)) + " point " + spoken(number(1, 9)) +
                    " kilograms of " + pick({"apples", "rice", "coffee"}) + ".";
                break;
            case 1:
                // Spoken dates and times such as "twenty first" and "a m", for the normaliser to
                // turn into written form.
                s = "The meeting on " + pick({"January", "March", "June", "October"}) + " " +
                    pick({"first", "second", "twenty first", "third", "fifteenth"}) + " starts at " +
                    spoken(number(1, 9)) + " thirty " + pick({"a m", "p m"}) + ", right?";
                break;
            case 2:
                s = "Okay, so let's " + pick({"circle back", "sync up", "follow up"}) +
                    " with the team about the " + pick({"roadmap", "budget", "launch"}) +
                    " next week, if that works for everyone.";
                break;
            case 3:
                s = "I think about " + spoken(number(1, 99)) + " percent of the " +
                    spoken(number(100, 9999)) + " users " + pick({"agreed", "opted in", "churned"}) + " in " +
                    pick({"nineteen ninety", "twenty twenty four",
                          "the first quarter of twenty twenty three"}) +
                    ".";
                break;
            case 4:
                s = pick({"Yeah", "Right", "Sure", "Honestly"}) +
                    ", I'm not sure that's the right call, but let's see what " +
                    pick({"Sam", "Priya", "the design team", "legal"}) + " says " +
                    pick({"tomorrow", "on Friday", "later"}) + ".";
                break;
            case 5:
                // Spoken e-mail form plus a digit-by-digit phone number, with each digit drawn
                // separately.
                s = "Can you send the notes to " + pick({"info", "sam", "team"}) +
                    " at example dot com by quarter past " + spoken(number(1, 12)) + " and call " +
                    spoken(number(1, 9)) + " " + spoken(number(0, 9)) + " " + spoken(number(0, 9)) +
                    " tomorrow?";
                break;
            case 6:
                s = "She finished " + pick({"twenty third", "fifth", "one hundredth", "forty second"}) +
                    " out of " + spoken(number(100, 9999)) + " runners, in " + spoken(number(2, 5)) +
                    " hours and " + spoken(number(1, 59)) + " minutes.";
                break;
            case 7:
                s = "The " + pick({"hiring plan", "migration", "security review"}) +
                    " slipped again, and honestly it doesn't surprise me, we've known about it for a while.";
                break;
            default:
                s = "Thanks, everyone. " + pick({"That's all I had", "Let's wrap up", "Good discussion"}) +
                    " for " + pick({"today", "this week", "now"}) + ".";
        }
        out.push_back(std::move(s));
    }
    return out;
}

void BM_ItnSpokenSentences(benchmark::State& state) {
    // spokenSentences() runs before normalizeAll is entered, so building the set stays out of the
    // timed loop. The target is stored as a constant counter beside the measured rate.
    textnorm_bench::normalizeAll(state, spokenSentences(), nemo_normalize_sentence);
    state.counters["target_sentences_per_second"] = 5000;
}
// Timing repeats whole passes over the set until at least two seconds have run.
BENCHMARK(BM_ItnSpokenSentences)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int showSamples() {
    // Prints the first 12 sentences with their written forms.
    return textnorm_bench::printSamples(spokenSentences(), 12, nemo_normalize_sentence);
}

}  // namespace

int main(int argc, char** argv) {
    // "ITN sentences" is the name --normalize-set must be given; the twin program is run with it
    // during the comparison.
    return textnorm_bench::runBenchmarks(argc, argv, showSamples,
                                         {{"ITN sentences", spokenSentences, nemo_normalize_sentence}});
}
