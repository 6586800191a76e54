// nemo_tn_fst on sentences with numbers and the other classes, on one thread, beside the same grammars
// and driver through OpenFst as its users apply a grammar (Compose, then ShortestPath), and the cost of
// the first call (which loads a language's grammars), each measured in a fresh process.
//
//   textnorm_tn_fst_bench [benchmark flags]
//   textnorm_tn_fst_bench --show     prints a few sentences of the set and their spoken forms

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Support/BenchSupport.hpp"
#include "TextNorm/SentenceBench.hpp"
#include "TextNorm/Support/LibraryComposition.hpp"
#include "TextNorm/fst/bundled.hpp"
#include "TextNorm/fst/driver_with.hpp"
#include "TextNorm/fst/engine.hpp"
#include "TextNorm/fst/languages.hpp"
#include "TextNorm/lib/c_interface.h"

namespace {

using textnorm_bench::kSentences;
// The peer takes far longer per sentence; both sides of the comparison read the first ones of a set.
constexpr std::size_t kPeerSentences = 500;

std::vector<std::string> englishSentences() {
    // The fixed seed makes every run, and every process, draw the same sentences, so timings from
    // separate runs cover identical input.
    textnorm_bench::Draw draw(20240611);
    const auto number = [&](int limit) { return draw.number(0, limit); };
    const auto pick = [&](std::initializer_list<const char*> words) { return draw.pick(words); };
    const char* const suffixes[] = {"th", "st", "nd", "rd"};
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        // Five templates take turns by index, so each makes up a fifth of the set; for example,
        // sentence 7 uses case 2.
        switch (i % 5) {
            case 0:
                // The cents are two separate single-digit draws glued after the point. For
                // example, 42, then 0, then 7 gives "42.07 dollars".
                s = "On day " + number(31) + " we sold " + number(5000) + " " +
                    pick({"apples", "tickets", "books"}) + " for " + number(99) + "." + number(9) +
                    number(9) + " dollars each.";
                break;
            case 1:
                // The second group is drawn from 100 to 999 so it always has three digits after
                // the comma, as in "512,348", and reads as a grouped thousands number.
                s = "The temperature fell to -" + number(40) + " degrees, and " + number(999) + "," +
                    draw.number(100, 999) + " homes lost power.";
                break;
            case 2: {
                // The ordinal suffix is chosen in code, so the text is always correctly suffixed.
                const int n = draw.between(4, 99);
                const int last = n % 10;
                // The teens (n / 10 == 1) and numbers ending in 0 or 4 to 9 take "th". Numbers
                // ending in 1 to 3 index the table. So 23 gives "rd", 41 gives "st" and 13 gives
                // "th".
                const char* suffix = (n / 10 == 1 || last == 0 || last > 3) ? suffixes[0] : suffixes[last];
                s = "She finished " + std::to_string(n) + suffix + " out of " + number(20000) +
                    " runners in " + number(5) + " hours.";
                break;
            }
            case 3:
                // The expression starts with pick's result rather than a string, so the explicit
                // std::string makes the chain a string concatenation from its first +.
                s = pick({"Roughly", "About", "Nearly"}) + std::string(" ") + number(100) + "." + number(99) +
                    " percent of the " + number(3000000) + " voters agreed (" + number(12) + " regions).";
                break;
            default:
                // The drawn digit is glued in front of "1st", so the text carries an ordinal such
                // as "21st" inside other words.
                s = "Call me at " + number(12) + " or on the " + number(3) + "1st floor; room " +
                    number(900) + " is " + pick({"open", "closed"}) + ".";
        }
        // The string is moved into the vector rather than copied, since it is not used again.
        out.push_back(std::move(s));
    }
    return out;
}

// Sentences mixing the English classes: money, measures, times, dates, fractions, telephone numbers,
// e-mail addresses and abbreviations.
std::vector<std::string> englishClassSentences() {
    // This set has its own fixed seed, so it stays repeatable independently of the other sets.
    textnorm_bench::Draw draw(20261212);
    const auto number = [&](int low, int high) { return draw.number(low, high); };
    // This helper pads values below 10 with a zero, so 7 becomes "07". It serves both as minutes
    // and as cents.
    const auto two = [&]() {
        const int n = draw.between(0, 59);
        return (n < 10 ? "0" : "") + std::to_string(n);
    };
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        // Four templates take turns by index, each covering a different mix of classes.
        switch (i % 4) {
            case 0:
                // The date is in month/day/year order and is followed by a clock time, a dollar
                // amount with padded cents, and a measure in kg.
                s = "On " + number(1, 12) + "/" + number(1, 28) + "/" + number(1990, 2030) + " at " +
                    number(0, 23) + ":" + two() + " it cost $" + number(1, 999) + "." + two() + " for " +
                    number(1, 20) + " kg.";
                break;
            case 1:
                // This template covers an abbreviation, a decimal measure, a mixed fraction such
                // as "3 1/2", a percent and a written date.
                s = "Dr. Lee ran " + number(2, 42) + "." + number(0, 9) + " km in " + number(1, 5) +
                    " 1/2 hours, " + number(1, 99) + "% faster than on March " + number(1, 28) + ", " +
                    number(1990, 2030) + ".";
                break;
            case 2:
                // The lower bounds keep each group of the phone number at a fixed width of 3, 3
                // and 4 digits. An e-mail address and a time with "pm" follow.
                s = "Call " + number(200, 999) + "-" + number(100, 999) + "-" + number(1000, 9999) +
                    " or mail info" + number(1, 99) + "@example.com before " + number(1, 12) + " pm.";
                break;
            default:
                // This template covers a negative temperature, a plain fraction, a euro amount and
                // the abbreviation "i.e.".
                s = "It was -" + number(1, 30) + " °C, so " + number(1, 9) + "/" + number(2, 16) +
                    " of the " + number(2, 5000) + " guests paid €" + number(5, 500) + " each, i.e. " +
                    number(2, 9) + " times more.";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Sentences mixing the German classes in the same way.
std::vector<std::string> germanClassSentences() {
    // Each language's set has its own seed.
    textnorm_bench::Draw draw(20261213);
    const auto number = [&](int low, int high) { return draw.number(low, high); };
    const auto two = [&](int high) { return draw.twoDigits(high); };
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        switch (i % 4) {
            case 0:
                // The date is in day.month.year order, the price uses a decimal comma, and the
                // euro sign follows the amount, as German writes them.
                s = "Am " + number(1, 28) + "." + number(1, 12) + "." + number(1990, 2030) + " um " +
                    two(23) + ":" + two(59) + " Uhr kostete es " + number(1, 999) + "," + two(99) +
                    " € für " + number(1, 20) + " kg.";
                break;
            case 1:
                // The ordinal is written with a trailing dot before the month ("12. März").
                s = "Dr. Weber lief " + number(2, 42) + "," + number(0, 9) + " km in " + number(1, 5) +
                    " 1/2 Stunden, " + number(1, 99) + " % schneller als am " + number(1, 28) + ". März " +
                    number(1990, 2030) + ".";
                break;
            case 2:
                // The leading "0" plus a number of at least 30 forms an area code with at least
                // three characters, followed by a subscriber number of six or seven digits.
                s = "Ruf 0" + number(30, 999) + " " + number(100000, 9999999) + " an oder schreib an info" +
                    number(1, 99) + "@beispiel.de vor " + number(1, 23) + " Uhr.";
                break;
            default:
                // This template covers "d. h." as a spaced abbreviation, a "-mal" compound and
                // another dotted ordinal ("7. Platz").
                s = "Es war -" + number(1, 30) + " °C, also zahlten " + number(1, 9) + "/" + number(2, 16) +
                    " der " + number(2, 5000) + " Gäste je " + number(5, 500) + " €, d. h. " + number(2, 9) +
                    "-mal mehr, und belegten den " + number(1, 99) + ". Platz.";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Sentences mixing the Spanish classes in the same way.
std::vector<std::string> spanishClassSentences() {
    textnorm_bench::Draw draw(20261214);
    const auto number = [&](int low, int high) { return draw.number(low, high); };
    const auto two = [&](int high) { return draw.twoDigits(high); };
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        switch (i % 4) {
            case 0:
                // The date is in day/month/year order, with a decimal comma and the euro sign
                // after the amount.
                s = "El " + number(1, 28) + "/" + number(1, 12) + "/" + number(1990, 2030) + " a las " +
                    two(23) + ":" + two(59) + " costaba " + number(1, 999) + "," + two(99) + " € por " +
                    number(1, 20) + " kg.";
                break;
            case 1:
                s = "La Dra. Ruiz corrió " + number(2, 42) + "," + number(0, 9) + " km en " + number(1, 5) +
                    " 1/2 horas, un " + number(1, 99) + " % más rápido que el " + number(1, 28) +
                    " de marzo de " + number(1990, 2030) + ".";
                break;
            case 2:
                // The first group is drawn from 600 to 699, so it always starts with 6 and has
                // three digits, followed by two more three-digit groups.
                s = "Llama al " + number(600, 699) + " " + number(100, 999) + " " + number(100, 999) +
                    " o escribe a info" + number(1, 99) + "@ejemplo.es antes de las " + number(1, 12) +
                    " p. m.";
                break;
            default:
                // This template covers the ordinal marker ".ª" and the abbreviations "p. ej." and
                // "p. m.".
                s = "Hacía -" + number(1, 30) + " °C, así que " + number(1, 9) + "/" + number(2, 10) +
                    " de los " + number(2, 5000) + " invitados pagaron " + number(5, 500) +
                    " £ cada uno, p. ej. la " + number(1, 99) + ".ª vez.";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Sentences mixing the French classes in the same way.
std::vector<std::string> frenchClassSentences() {
    textnorm_bench::Draw draw(20261215);
    const auto number = [&](int low, int high) { return draw.number(low, high); };
    const auto two = [&](int high) { return draw.twoDigits(high); };
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        switch (i % 4) {
            case 0:
                // Writing "/0" before a month from 1 to 9 gives a zero-padded month such as "03".
                // The time uses the "14h05" form.
                s = "Le " + number(1, 28) + "/0" + number(1, 9) + "/" + number(1990, 2030) + " à " +
                    number(0, 23) + "h" + two(59) + ", ça coûtait " + number(1, 999) + "," + two(99) +
                    " € pour " + number(1, 20) + " kg.";
                break;
            case 1:
                s = "Mme Martin a couru " + number(2, 42) + "," + number(0, 9) + " km en " + number(1, 5) +
                    " 1/2 heures, " + number(1, 99) + " % plus vite que le " + number(2, 28) + " mars " +
                    number(1990, 2030) + ".";
                break;
            case 2:
                // "0" plus one digit, then four two-digit groups, gives five pairs separated by
                // spaces.
                s = "Appelez le 0" + number(1, 9) + " " + two(99) + " " + two(99) + " " + two(99) + " " +
                    two(99) + " ou écrivez à info" + number(1, 99) + "@exemple.fr avant " + number(1, 23) +
                    "h.";
                break;
            default:
                // This template covers the "e" ordinal suffix (as in "12e fois") and the
                // abbreviation "p. ex.".
                s = "Il faisait -" + number(1, 30) + " °C, donc " + number(1, 9) + "/" + number(2, 16) +
                    " des " + number(2, 5000) + " invités ont payé " + number(5, 500) + " £, p. ex. la " +
                    number(2, 99) + "e fois.";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Sentences mixing the Hindi classes in the same way.
std::vector<std::string> hindiClassSentences() {
    textnorm_bench::Draw draw(20261216);
    const auto number = [&](int low, int high) { return draw.number(low, high); };
    const auto two = [&](int high) { return draw.twoDigits(high); };
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        switch (i % 4) {
            case 0:
                // The sentence opens with a date and a padded month, and ends with the danda "।".
                // Prices use the rupee sign before the amount.
                s = number(1, 28) + "/0" + number(1, 9) + "/" + number(1990, 2030) + " को " + two(23) + ":" +
                    two(59) + " बजे " + number(1, 20) + " kg का दाम ₹" + number(1, 999) + "." + two(99) +
                    " था।";
                break;
            case 1:
                s = "डॉ. शर्मा ने " + number(2, 42) + "." + number(0, 9) + " km " + number(1, 5) +
                    " 1/2 घंटे में तय किए, " + number(1, 99) + "% तेज़, " + number(1, 28) + " मार्च " +
                    number(1990, 2030) + " को।";
                break;
            case 2:
                // Two five-digit groups form a ten-digit phone number split by a space.
                s = number(60000, 99999) + " " + number(10000, 99999) + " पर फ़ोन करें या info" + number(1, 99) +
                    "@example.com पर लिखें।";
                break;
            default:
                // The ordinal is formed by the suffix "वीं" glued to the number.
                s = "तापमान -" + number(1, 30) + " °C था, " + number(2, 5000) + " में से " + number(1, 9) + "/" +
                    number(5, 16) + " मेहमानों ने " + number(5, 50) + "वीं बार ₹" + number(5, 500) + " दिए।";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Sentences mixing the Japanese classes in the same way.
std::vector<std::string> japaneseClassSentences() {
    textnorm_bench::Draw draw(20261217);
    const auto number = [&](int low, int high) { return draw.number(low, high); };
    const auto two = [&](int high) { return draw.twoDigits(high); };
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        switch (i % 4) {
            case 0:
                // The date is in year/month/day order, and the yen amount is grouped as in
                // "¥3,482", with the last group kept at three digits.
                s = number(1990, 2030) + "/" + number(1, 12) + "/" + number(1, 28) + "の" + two(23) + ":" +
                    two(59) + "に、" + number(1, 20) + "kgの米を¥" + number(1, 9) + "," +
                    draw.number(100, 999) + "で買った。";
                break;
            case 1:
                // The quarter appears as "第N四半期", next to a decimal percent and a fraction.
                s = "第" + number(1, 4) + "四半期の売上は" + number(1, 99) + "." + number(0, 9) +
                    "%増え、全体の" + number(1, 9) + "/" + number(2, 16) + "を占めた。";
                break;
            case 2:
                // This template covers a dashed phone number starting with 0, an e-mail address,
                // and a time with "am" inside full-width context.
                s = "お問い合わせは0" + number(3, 99) + "-" + number(100, 9999) + "-" + number(1000, 9999) +
                    "またはinfo" + number(1, 99) + "@example.jpまで(受付" + number(1, 11) + ":00am〜)。";
                break;
            default:
                // This template covers an enclosed company sign, the single-character ℃ and a
                // dollar amount.
                s = "㈱ABCは気温-" + number(1, 30) + "℃でも$" + number(1, 99) + "." + two(99) + "の傘を" +
                    number(2, 5000) + "本売った。";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Sentences mixing the Chinese classes in the same way.
std::vector<std::string> chineseClassSentences() {
    textnorm_bench::Draw draw(20261218);
    const auto number = [&](int low, int high) { return draw.number(low, high); };
    const auto two = [&](int high) { return draw.twoDigits(high); };
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (std::size_t i = 0; i < kSentences; ++i) {
        std::string s;
        switch (i % 4) {
            case 0:
                // The date uses the 年月日 characters, and the yen amount is grouped with a comma.
                s = number(1990, 2030) + "年" + number(1, 12) + "月" + number(1, 28) + "日" + two(23) + ":" +
                    two(59) + "，我用¥" + number(1, 9) + "," + draw.number(100, 999) + "买了" +
                    number(1, 20) + "kg大米。";
                break;
            case 1:
                s = "第" + number(1, 4) + "季度销售额增长了" + number(1, 99) + "." + number(0, 9) +
                    "%，占全年的" + number(1, 9) + "/" + number(2, 16) + "。";
                break;
            case 2:
                // "13" followed by nine digits forms an eleven-digit mobile number.
                s = "请拨打13" + number(100000000, 999999999) + "或发邮件到info" + number(1, 99) +
                    "@example.cn（" + number(1, 11) + ":00am起）。";
                break;
            default:
                // The counter "杯" follows the number directly, with no space between them.
                s = "气温-" + number(1, 30) + "℃时，" + number(2, 9) + "杯咖啡要$" + number(1, 99) + "." +
                    two(99) + "，共卖出" + number(2, 5000) + "杯。";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Sentences through nemo_tn_fst, as a caller of the library makes them, with the compressed sizes of
// the language's grammars.
void runTnFst(benchmark::State& state, const char* code, const std::vector<std::string>& sentences) {
    // The first call for a language loads its grammars, so this call keeps that cost out of the
    // timed loop. Its result is freed at once.
    nemo_free_string(nemo_tn_fst("warm up 1", code));
    textnorm_bench::normalizeAll(state, sentences,
                                 [code](const char* text) { return nemo_tn_fst(text, code); });
    // Each counter is named after the grammar file, for example "en_classify.fst_bytes". A name
    // that bundled::find does not return gets no counter.
    for (const char* kind : {"_classify.fst", "_verbalize.fst", "_postprocess.fst"}) {
        const std::string name = std::string(code) + kind;
        const auto* grammar = textnorm::fst::bundled::find(name);
        if (grammar) state.counters[name + "_bytes"] = static_cast<double>(grammar->size);
    }
}

// The peer: the same grammars and driver, each grammar applied as an OpenFst user applies one
// (Compose, then ShortestPath over the composition), with the grammar held as an OpenFst transducer
// made once.
std::string normalizeWithOpenFst(const textnorm::fst::Grammar& classify,
                                 const textnorm::fst::Grammar& verbalize, const textnorm::fst::Grammar* post,
                                 const std::string& sentence, std::string_view separator,
                                 const textnorm::fst::bundled::SentenceWords* words) {
    // Only the apply step differs from nemo_tn_fst: applyWithLibraryShortestPath replaces it, and
    // the rest of the driver is shared. post may be null.
    return textnorm::fst::driver::detail::normalizeWith(
        textnorm::test::applyWithLibraryShortestPath, classify, verbalize, post, sentence, separator, words);
}

// Each sentence set, with its language's grammars for the peer.
struct SentenceSet {
    const char* name;  // as in the benchmarks' names
    // The language code is passed to nemo_tn_fst and to bundled::sentenceWords.
    const char* code;
    // The generator builds a fresh vector on each call.
    std::vector<std::string> (*sentences)();
    // The grammars are loaded on first get(). post is null for sets whose entry gives no
    // postprocess grammar, and the driver then skips that step.
    const textnorm::fst::LazyGrammar* classify;
    const textnorm::fst::LazyGrammar* verbalize;
    const textnorm::fst::LazyGrammar* post;
    // What the language's normaliser puts between verbalised tokens: nothing where words are written
    // without spaces.
    const char* separator;
};

namespace f = textnorm::fst;
// English appears twice, once for its class set and once for its number set, and both share the en
// grammars. Japanese and Chinese have an empty separator.
const SentenceSet kSentenceSets[] = {
    {"EnglishClassSentences", "en", englishClassSentences, &f::en::CLASSIFY, &f::en::VERBALIZE, &f::en::POST,
     " "},
    {"GermanClassSentences", "de", germanClassSentences, &f::de::CLASSIFY, &f::de::VERBALIZE, nullptr, " "},
    {"SpanishClassSentences", "es", spanishClassSentences, &f::es::CLASSIFY, &f::es::VERBALIZE, nullptr, " "},
    {"FrenchClassSentences", "fr", frenchClassSentences, &f::fr::CLASSIFY, &f::fr::VERBALIZE, nullptr, " "},
    {"HindiClassSentences", "hi", hindiClassSentences, &f::hi::CLASSIFY, &f::hi::VERBALIZE, &f::hi::POST,
     " "},
    {"JapaneseClassSentences", "ja", japaneseClassSentences, &f::ja::CLASSIFY, &f::ja::VERBALIZE, nullptr,
     ""},
    {"ChineseClassSentences", "zh", chineseClassSentences, &f::zh::CLASSIFY, &f::zh::VERBALIZE, nullptr, ""},
    {"EnglishSentences", "en", englishSentences, &f::en::CLASSIFY, &f::en::VERBALIZE, &f::en::POST, " "},
};

void registerSentenceSets() {
    for (const SentenceSet& set : kSentenceSets) {
        // One benchmark is registered per set at run time, named like
        // "BM_TnFstGermanClassSentences". The lambda keeps a reference to an entry of the static
        // table, which lives for the whole program.
        benchmark::RegisterBenchmark(
            (std::string("BM_TnFst") + set.name).c_str(),
            [&set](benchmark::State& state) { runTnFst(state, set.code, set.sentences()); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
}

// Each set through both sides in turn, each going first every other round, on one core; the outputs are
// compared sentence by sentence (ties between equally good paths may settle otherwise in OpenFst).
void compareWithOpenFst() {
    // Both sides run on the same pinned core, so their times are comparable.
    bench::pinToOneCore();
    const int runs = bench::runCount(3);
    for (const SentenceSet& set : kSentenceSets) {
        auto sentences = set.sentences();
        // Only the first kPeerSentences sentences are kept. If a set were shorter, resize would
        // pad it with empty strings.
        sentences.resize(kPeerSentences);
        // The grammars are built before any timing, so the peer's rounds measure application only,
        // not loading.
        const auto& classify = set.classify->get();
        const auto& verbalize = set.verbalize->get();
        const f::Grammar* post = set.post ? &set.post->get() : nullptr;
        const f::bundled::SentenceWords* words = f::bundled::sentenceWords(set.code);
        std::size_t same = 0;
        // This untimed pass counts matching outputs. A null result from nemo_tn_fst counts as a
        // mismatch, and the && then skips the peer call.
        for (const auto& sentence : sentences) {
            char* ours = nemo_tn_fst(sentence.c_str(), set.code);
            same += ours &&
                    normalizeWithOpenFst(classify, verbalize, post, sentence, set.separator, words) == ours;
            nemo_free_string(ours);
        }
        std::vector<bench::RunTime> ours, peer;
        for (int round = 0; round < runs; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                // This expression makes the side that goes first alternate between rounds. Round 0
                // runs ours then the peer, round 1 runs the peer then ours, and so on.
                if ((turn == 0) == (round % 2 == 0)) {
                    ours.push_back(bench::timeInProcess([&] {
                        for (const auto& sentence : sentences)
                            nemo_free_string(nemo_tn_fst(sentence.c_str(), set.code));
                    }));
                } else {
                    peer.push_back(bench::timeInProcess([&] {
                        for (const auto& sentence : sentences) {
                            // DoNotOptimize keeps the peer's result from being discarded as
                            // unused.
                            benchmark::DoNotOptimize(normalizeWithOpenFst(classify, verbalize, post, sentence,
                                                                          set.separator, words));
                        }
                    }));
                }
            }
        }
        // The label reads, for example, "nemo_tn_fst, 500 GermanClassSentences".
        const std::string what =
            std::string("nemo_tn_fst, ") + std::to_string(sentences.size()) + " " + set.name;
        bench::printRatio(
            what, ours, peer,
            "the same grammars and driver through OpenFst: Compose, then ShortestPath, grammar loaded once");
        // The match count from the untimed pass above is reported next to the ratio.
        std::printf("figure | %s: outputs identical to the peer's | %zu of %zu\n", what.c_str(), same,
                    sentences.size());
    }
}

struct FirstCallLanguage {
    const char* code;
    const char* sentence;
};
// There is one short sentence per language. A language's index in this table is the benchmark
// argument, which the firstCalls slots share.
constexpr FirstCallLanguage kFirstCallLanguages[] = {{"en", "I have 23 apples."},
                                                     {"de", "Ich habe 23 Äpfel."},
                                                     {"es", "Tengo 23 manzanas."},
                                                     {"fr", "J'ai 23 pommes."},
                                                     {"hi", "मेरे पास 23 सेब हैं।"},
                                                     {"ja", "2025/3/4の14:30に5kgの米を¥1,980で買った。"},
                                                     {"zh", "2025年3月4日14:30，我用¥1,980买了5kg大米。"}};

// Per language, the first calls measured in fresh processes.
std::vector<bench::RunTime> firstCalls[std::size(kFirstCallLanguages)];

// Runs this program again with --first-call and reads the child's measurement of its first request.
void BM_TnFstFirstCallFreshProcess(benchmark::State& state) {
    // readlink does not add a terminator, so the buffer is zeroed and one byte is held back to
    // keep the path terminated.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        state.SkipWithError("cannot find this program");
        return;
    }
    // DenseRange makes state.range(0) run over every index of kFirstCallLanguages.
    const char* code = kFirstCallLanguages[state.range(0)].code;
    state.SetLabel(code);
    // The path is quoted because popen runs the command through the shell.
    const std::string command = std::string("'") + self + "' --first-call " + code;
    double worst = 0;
    for (auto _ : state) {
        // Each iteration starts a new process, so every measurement includes loading the grammars.
        FILE* child = popen(command.c_str(), "r");
        if (!child) {
            state.SkipWithError("cannot start a fresh process");
            return;
        }
        double microseconds = -1, cpuMicroseconds = -1;
        // The child prints wall and CPU microseconds. Anything other than two numbers is treated
        // as a failure.
        if (std::fscanf(child, "%lf %lf", &microseconds, &cpuMicroseconds) != 2) microseconds = -1;
        // A non-zero exit, such as the 1 that firstCall returns for an unknown code or a null
        // result, stops the benchmark with an error.
        if (pclose(child) != 0 || microseconds < 0) {
            state.SkipWithError("the fresh process failed");
            return;
        }
        worst = std::max(worst, microseconds);
        firstCalls[state.range(0)].push_back({microseconds / 1e6, cpuMicroseconds / 1e6, 0});
        // With manual time, the reported figure is the child's own timing of the call, not the
        // cost of starting the process.
        state.SetIterationTime(microseconds / 1e6);
    }
    // The worst time is converted from microseconds to milliseconds.
    state.counters["worst_ms"] = worst / 1000.0;
}
// There is one benchmark per language, and each runs ten fresh processes.
BENCHMARK(BM_TnFstFirstCallFreshProcess)
    ->DenseRange(0, static_cast<int>(std::size(kFirstCallLanguages)) - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Prints the first sentences of the set with their spoken forms.
int showSamples() {
    // The sample shows four English class sentences followed by ten English number sentences.
    auto sentences = englishClassSentences();
    sentences.resize(4);
    const auto numbers = englishSentences();
    sentences.insert(sentences.end(), numbers.begin(), numbers.begin() + 10);
    textnorm_bench::printSamples(sentences, sentences.size(),
                                 [](const char* text) { return nemo_tn_fst(text, "en"); });
    // Every other language's set is generated in full, but only its first four sentences are
    // printed.
    const std::pair<const char*, std::vector<std::string>> others[] = {
        {"de", germanClassSentences()}, {"es", spanishClassSentences()},  {"fr", frenchClassSentences()},
        {"hi", hindiClassSentences()},  {"ja", japaneseClassSentences()}, {"zh", chineseClassSentences()}};
    for (const auto& [code, set] : others) {
        textnorm_bench::printSamples(set, 4, [code](const char* text) { return nemo_tn_fst(text, code); });
    }
    return 0;
}

// This runs in the child process. It times one call, which is the language's first and so includes
// grammar loading, and prints the result for the parent's fscanf.
int firstCall(const char* code) {
    const char* sentence = nullptr;
    for (const auto& language : kFirstCallLanguages) {
        if (std::strcmp(language.code, code) == 0) sentence = language.sentence;
    }
    // An unknown code prints nothing and exits with 1, which the parent treats as a failure.
    if (!sentence) return 1;
    char* spoken = nullptr;
    const bench::RunTime run = bench::timeInProcess([&] { spoken = nemo_tn_fst(sentence, code); });
    if (!spoken) return 1;
    nemo_free_string(spoken);
    // The output is in microseconds and space-separated, matching the "%lf %lf" format the parent
    // reads.
    std::printf("%.1f %.1f\n", run.wall * 1e6, run.cpu * 1e6);
    return 0;
}

void printFirstCalls() {
    for (std::size_t i = 0; i < std::size(kFirstCallLanguages); ++i) {
        const auto& runs = firstCalls[i];
        // A language with no measurements is skipped, for example when a benchmark filter left it
        // out.
        if (runs.empty()) continue;
        // The median and worst values come from the wall times, and the CPU median comes from the
        // same runs.
        const auto wall = bench::walls(runs);
        std::printf(
            "figure | first nemo_tn_fst call in a fresh process, %s (loads its grammars; target < 50 ms) | "
            "median %.1f ms, worst %.1f ms, CPU median %.1f ms over %zu processes\n",
            kFirstCallLanguages[i].code, bench::median(wall) * 1e3,
            *std::max_element(wall.begin(), wall.end()) * 1e3, bench::median(bench::cpus(runs)) * 1e3,
            runs.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The child mode is checked before anything is registered, so a --first-call process runs only
    // the one call.
    if (argc == 3 && std::strcmp(argv[1], "--first-call") == 0) return firstCall(argv[2]);
    // The sets must be registered before runBenchmarks runs them.
    registerSentenceSets();
    const int status = textnorm_bench::runBenchmarks(argc, argv, showSamples);
    // The summary figures are skipped after a failure or after --show. printFirstCalls must follow
    // runBenchmarks, since the first-call benchmark is what fills firstCalls.
    if (status != 0 || (argc == 2 && std::strcmp(argv[1], "--show") == 0)) return status;
    printFirstCalls();
    compareWithOpenFst();
    return 0;
}
