// nemo_tn_normalize_sentence over 10,000 written English sentences with numbers, dates and money, and
// over 10,000 sentences of meeting prose, on one thread (pinned to one core). The figure to watch is
// sentences_per_second.
//
//   textnorm_tn_sentence_bench [benchmark flags]
//   textnorm_tn_sentence_bench --show     prints a few sentences of the set and their spoken forms

#include <string>
#include <vector>

#include "Support/BenchSupport.hpp"
#include "TextNorm/SentenceBench.hpp"

namespace {

using textnorm_bench::kSentences;

std::vector<std::string> writtenSentences() {
    // The fixed seed keeps the set identical across runs.
    textnorm_bench::Draw draw(20261212);
    const auto number = [&](int low, int high) { return draw.number(low, high); };
    const auto pick = [&](std::initializer_list<const char*> words) { return draw.pick(words); };
    // Cents are zero-padded, so 5 becomes "05" and "$12.05" keeps two decimals.
    const auto cents = [&] {
        const int c = draw.between(0, 99);
        return (c < 10 ? "0" : "") + std::to_string(c);
    };
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        // Five templates take turns by index, each with a different mix of dates, money and other
        // classes.
        switch (i % 5) {
            case 0:
                // The month list includes the abbreviation "Oct." alongside full month names.
                s = "On " + pick({"January", "March", "July", "Oct."}) + " " + number(1, 28) + ", " +
                    number(1990, 2030) + " we paid $" + number(1, 999) + "." + cents() + " for " +
                    number(2, 5000) + " " + pick({"apples", "tickets", "books"}) + ".";
                break;
            case 1:
                // The euro amount uses a comma group with a three-digit tail, as in "€12,345".
                s = "The invoice dated " + number(1, 12) + "/" + number(1, 28) + "/" + number(2000, 2029) +
                    " totals \u20AC" + number(1, 99) + "," + number(100, 999) + " and is due in " +
                    number(2, 60) + " days.";
                break;
            case 2:
                // The amount may carry a glued "M" or a scale word, and the quarter is glued to
                // its year, as in "3Q2019".
                s = "Revenue grew " + number(1, 40) + "." + number(0, 9) + "% to $" + number(1, 9) + "." +
                    number(1, 9) + pick({"M", " million", " billion"}) + " in the " + number(1, 4) + "Q" +
                    number(2015, 2026) + " report.";
                break;
            case 3:
                // With values from 4 to 20, the fixed "th" suffix is always the correct English
                // ordinal.
                s = "She finished " + number(4, 20) + "th among " + number(1000, 20000) + " runners at " +
                    number(1, 12) + ":" + number(10, 59) + " " + pick({"am", "pm"}) + " on " + number(1, 28) +
                    " May " + number(1990, 2030) + ".";
                break;
            default:
                // The decades include the apostrophe form "'70s", next to a pound amount and a
                // fraction.
                s = "In the " + pick({"1980s", "1990s", "'70s"}) + " a ticket cost \u00A3" + number(1, 20) +
                    " and " + number(10, 999) + " fans came, " + number(1, 9) + "/" + number(2, 9) +
                    " of them by " + number(1, 5) + " pm.";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Meeting prose: 15 to 30 words, most of them plain, with at most one number, date or amount. Every
// plain word makes the driver try all its spans, so this set is slower per sentence than the one above.
std::vector<std::string> proseSentences() {
    textnorm_bench::Draw draw(20261213);
    const auto number = [&](int low, int high) { return draw.number(low, high); };
    const auto pick = [&](std::initializer_list<const char*> words) { return draw.pick(words); };
    std::vector<std::string> out;
    out.reserve(kSentences);
    // Five templates take turns by index, and only some of them carry a money amount or a date.
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        switch (i % 5) {
            case 0:
                s = "We agreed that the design review for the new " +
                    pick({"onboarding", "billing", "search"}) + " flow should move to next week, since " +
                    pick({"Maria", "the team", "our lead"}) +
                    " is out until Thursday and the copy is not ready yet.";
                break;
            case 1:
                s = "Can you send the updated slides to the whole team before the meeting so that everyone "
                    "has a "
                    "chance to read them and bring " +
                    pick({"questions", "comments", "ideas"}) + "?";
                break;
            case 2:
                s = "The budget for the " + pick({"second", "third", "final"}) + " phase is $" +
                    number(5, 90) +
                    ",000 and we expect to spend most of it on contractors in the first two months.";
                break;
            case 3:
                s = "Let's meet again on " + pick({"March", "April", "June"}) + " " + number(1, 28) +
                    " to go over the results with the client and decide what we keep for the next round.";
                break;
            default:
                s = "I think the biggest risk is that the vendor will not deliver the " +
                    pick({"hardware", "licenses", "servers"}) + " on time, so we need a backup plan ready.";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// The thread is pinned to one core before the shared timing loop runs.
void normalizeAll(benchmark::State& state, const std::vector<std::string>& sentences) {
    bench::pinToOneCore();
    textnorm_bench::normalizeAll(state, sentences, nemo_tn_normalize_sentence);
}

void BM_TnNormalizeSentence(benchmark::State& state) {
    normalizeAll(state, writtenSentences());
}
// MinTime(2.0) makes each benchmark repeat its pass over the set for at least two seconds.
BENCHMARK(BM_TnNormalizeSentence)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_TnNormalizeProseSentence(benchmark::State& state) {
    normalizeAll(state, proseSentences());
}
BENCHMARK(BM_TnNormalizeProseSentence)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int showSamples() {
    auto sentences = writtenSentences();
    const auto prose = proseSentences();
    // Five prose sentences are placed after the first ten written ones, so the 15 printed lines
    // show both sets.
    sentences.insert(sentences.begin() + 10, prose.begin(), prose.begin() + 5);
    return textnorm_bench::printSamples(sentences, 15, nemo_tn_normalize_sentence);
}

}  // namespace

int main(int argc, char** argv) {
    // Each entry pairs a label with its sentence generator and the function that normalises one
    // sentence.
    return textnorm_bench::runBenchmarks(argc, argv, showSamples,
                                         {{"TN sentences", writtenSentences, nemo_tn_normalize_sentence},
                                          {"TN prose", proseSentences, nemo_tn_normalize_sentence}});
}
