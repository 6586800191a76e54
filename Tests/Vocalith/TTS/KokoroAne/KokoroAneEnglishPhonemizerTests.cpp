/*
 * Tests for the English phonemizer, which turns text into a phoneme string using two lexicon
 * tables, an optional custom lexicon, a punctuation set and a fallback callback for words the
 * tables miss. `make` builds a phonemizer over the fixed tables below. `Recorder` supplies the
 * fallback and logs every key it is asked for, so each case checks both the output and exactly
 * which words reached the fallback. Failing inputs are caught by `failure`, which also checks that
 * the error is of the input-processing kind. The last test wires a lexicon cache, the phonemizer
 * and a real neural G2P model together, the way the engines do.
 */
#include <gtest/gtest.h>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/G2P/TinyG2PModel.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"

using namespace vocalith;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using Phonemizer = KokoroAneEnglishPhonemizer;

namespace {

// Keys are lowercase. "n" lets "rock 'n' roll" resolve its middle word. "empty" maps to no
// phonemes, so the table case expecting failure for "empty" shows that an entry with nothing in it
// counts as a miss and is sent to the fallback.
Phonemizer::Table lowerTable() {
    return {{"hello", {"h", "ə", "l", "O"}}, {"world", {"w", "ɜ", "ɹ", "l", "d"}}, {"hi", {"h", "I"}},
            {"don't", {"d", "O", "n", "t"}}, {"dog", {"d", "ɔ", "ɡ"}},           {"cat", {"k", "æ", "t"}},
            {"fox", {"f", "ɑ", "k", "s"}},   {"well", {"w", "ɛ", "l"}},          {"known", {"n", "O", "n"}},
            {"mother-in-law", {"m", "ʌ", "ð", "ɚ", "ɪ", "n", "l", "ɔ"}},         {"rock", {"ɹ", "ɑ", "k"}},
            {"roll", {"ɹ", "O", "l"}},       {"n", {"ə", "n"}},                  {"ai", {"A", "I"}},
            {"empty", {}}};
}

// Single-letter entries let an all-caps word with no entry of its own be spelled letter by letter.
// For example "NASA" gives "ɛn A ɛs A", while "NATO", which has its own entry, reads as one word.
Phonemizer::Table caseSensitiveTable() {
    return {{"A", {"A"}}, {"I", {"I"}}, {"N", {"ɛ", "n"}}, {"S", {"ɛ", "s"}}, {"'tis", {"t", "ɪ", "z"}},
            {"NATO", {"n", "A", "t", "O"}}};
}

// Keys are logged in call order, and a key missing from `answers` yields nullopt, which counts as
// a fallback miss.
struct Recorder {
    std::vector<std::string> asked;
    std::unordered_map<std::string, std::vector<std::string>> answers;
    // The lambda captures `this`, so the Recorder must outlive every phonemize call that uses the
    // returned fallback.
    Phonemizer::Fallback fallback() {
        return [this](const std::string& key) -> std::optional<std::vector<std::string>> {
            asked.push_back(key);
            if (auto it = answers.find(key); it != answers.end()) return it->second;
            return std::nullopt;
        };
    }
};

// The default punctuation includes the apostrophe, which the "rock 'n' roll" case relies on to
// keep the quote marks in the output.
Phonemizer make(std::unordered_set<std::string> punctuation = {",", "!", "(", ")", "'"},
                std::unordered_map<std::string, std::string> custom = {}) {
    return Phonemizer(lowerTable(), caseSensitiveTable(), std::move(custom), std::move(punctuation));
}

// Returns the error's description, or the sentinel "no error" when phonemize returns normally.
// Callers compare against that sentinel to detect a missing failure.
std::string failure(const Phonemizer& p, const std::string& text, Recorder& recorder) {
    try {
        p.phonemize(text, recorder.fallback());
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
        return error.errorDescription();
    }
    return "no error";
}

}  // namespace

TEST(KokoroAneEnglishPhonemizerTest, WordsPunctuationAndRules) {
    struct Case { std::string text; std::string expected; std::vector<std::string> asked; };
    const std::vector<Case> cases = {
        {"Hello, world!", "həlO, wɜɹld!", {}},
        {"(hi)", "( hI)", {}},
        {"don\u2019t", "dOnt", {}},
        {"rock 'n' roll", "ɹɑk' ən' ɹOl", {}},
        {"'Tis", "tɪz", {}},
        {"AI", "A I", {}},
        {"NASA", "ɛn A ɛs A", {}},
        {"NATO", "nAtO", {}},
        {"ABCDEF Ab MP3 7", "", {"abcdef", "ab", "mp3", "7"}},
        {"dog's cat's fox's", "dɔɡz kæts fɑksᵻz", {}},
        {"zork's", "", {"zork's"}},
        {"well-known", "wɛl nOn", {}},
        {"mother-in-law's", "mʌðɚɪnlɔz", {}},
        {"well-zork", "", {"zork", "wellzork"}},
        {"empty", "", {"empty"}},
    };
    // A fresh Recorder and phonemizer for each case keeps `asked` limited to that one input. For
    // example, "well-zork" must ask "zork" and then "wellzork" and nothing else.
    for (const Case& c : cases) {
        Recorder recorder;
        const Phonemizer p = make();
        // An empty expected string marks a case that must throw. Its `asked` list still records
        // which keys were tried before giving up.
        if (c.expected.empty()) {
            EXPECT_NE(failure(p, c.text, recorder), "no error") << c.text;
        } else {
            EXPECT_EQ(p.phonemize(c.text, recorder.fallback()), c.expected) << c.text;
        }
        EXPECT_EQ(recorder.asked, c.asked) << c.text;
    }
}

TEST(KokoroAneEnglishPhonemizerTest, FallbackCustomLexiconAndFailures) {
    Recorder recorder;
    recorder.answers["known"] = {"N", "O"};
    recorder.answers["zork"] = {"z", "ɔ", "ɹ", "k"};
    const Phonemizer noComma = make({"!"});
    // The comma is not in this punctuation set, and the expected output "həlO wɜɹld!" contains no
    // comma.
    EXPECT_EQ(noComma.phonemize("Hello, world!", recorder.fallback()), "həlO wɜɹld!");

    // The custom entry "hello" maps to an empty string, which leaves the doubled space in "hI
    // hI". The custom "AI" entry replaces the letter-by-letter reading.
    const Phonemizer p(lowerTable(), {}, {{"hello", ""}, {"AI", "eɪ aɪ"}}, {});
    EXPECT_EQ(p.phonemize("hi hello hi AI", recorder.fallback()), "hI  hI eɪ aɪ");
    // Without per-letter entries, AI falls back to the lexicon's own pronunciation.
    EXPECT_EQ(Phonemizer(lowerTable(), {}, {}, {}).phonemize("AI", recorder.fallback()), "AI");
    // The recorder now answers "zork", so "well-zork" resolves as two words, "wɛl zɔɹk".
    EXPECT_EQ(make().phonemize("zork well-zork", recorder.fallback()), "zɔɹk wɛl zɔɹk");

    Recorder none;
    // Whitespace-only input fails before any lookup, so the fallback is never asked.
    EXPECT_EQ(failure(make(), " \n\t ", none), "KokoroAne input processing failed: (empty input)");
    // A word that neither the tables nor the fallback can resolve produces this message naming the
    // word, after exactly one fallback query.
    EXPECT_EQ(failure(make(), " qwxz ", none), "KokoroAne input processing failed: produced no phonemes for input 'qwxz'");
    EXPECT_EQ(none.asked, std::vector<std::string>{"qwxz"});

    const Phonemizer::Fallback failing = [](const std::string&) -> std::optional<std::vector<std::string>> {
        throw std::runtime_error("model broke");
    };
    // An exception thrown by the fallback reaches the caller as the original std::runtime_error
    // rather than as a KokoroAneError.
    EXPECT_THROW(make().phonemize("hello qwxz", failing), std::runtime_error);
}

// The way the engines put it together: lexicon cache, phonemizer, and the neural model as the fallback.
TEST(KokoroAneEnglishPhonemizerTest, HelloWorldThroughLexiconAndModel) {
    // HOME points at a temporary directory so that the model files written below are the ones the
    // G2P model finds. CI is unset for the duration of the test.
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path().string());
    ScopedEnv ci("CI", std::nullopt);
    quillet::test::TinyG2PModel::write(home.path() / ".cache" / "vocalith" / "Models" / "kokoro",
                                       quillet::test::TinyG2PModel::helloWorldVocab());
    TempDir kokoro;
    std::ofstream(kokoro / "us_lexicon_cache.json")
        << R"({"lower": {"hello": ["h","ə","l","O","%"]}, "caseSensitive": {"A": ["A"]}})";
    LexiconAssetCache cache;
    // "%" from the cached "hello" entry is not in this vocabulary, and it does not appear in the
    // expected "həlO".
    const std::unordered_set<std::string> vocabulary = {"h", "ə", "l", "O", "w", "oʊ", "ɹ", "d", "A", ",", "!"};
    cache.ensureLoaded(kokoro.path(), vocabulary);
    const auto lexicons = cache.lexicons();
    const Phonemizer p(lexicons.word, lexicons.caseSensitive, {}, {",", "!"});
    // A model of its own: the shared one may hold what an earlier test loaded.
    G2PModel model;
    model.ensureModelsAvailable();
    // "hello" comes from the lexicon cache, while "world" has no entry and is resolved by the
    // model as "woʊɹld".
    const std::string phonemes =
        p.phonemize("Hello, world!", [&model](const std::string& key) { return model.phonemize(key); });
    EXPECT_EQ(phonemes, "həlO, woʊɹld!");
}
