/*
 * Checks FrenchG2P, which phonemizes French text from a KokoroAneLexicon and asks a fallback
 * function only for words it cannot resolve by itself. RecordingFallback logs every request, so
 * the tests can count how answers are cached: a non-empty answer is kept for the life of the
 * instance and shared across calls and threads, while a missing or empty answer is remembered only
 * within one call. The tests also cover exceptions thrown by the fallback, aspirated-h answers,
 * numbers read out, and calls back into the same instance from inside the fallback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchPhonology.hpp"

using namespace vocalith;

namespace {

// Holds lowercase entries only; "trois" is what lets the digit 3 be spoken without a request, and
// "hui" is the known half of aujourd'hui.
KokoroAneLexicon lexicon() {
    KokoroAneLexicon lexicon;
    lexicon.lower = {{"les", "le"}, {"amis", "ami"}, {"chats", "ʃa"}, {"trois", "tʁwa"}, {"hui", "ɥi"}};
    return lexicon;
}

// A fallback that answers from a table (a missing word gets nothing) and records every request.
struct RecordingFallback {
    std::map<std::string, std::string> answers;
    // Keeps every request in order, duplicates included, so a test can tell one request from two.
    std::vector<std::string> asked;
    FrenchG2P::Fallback function() {
        return [this](const std::string& word) -> std::optional<std::string> {
            asked.push_back(word);
            // "boum" is recorded before it throws, so the error test can see that it was asked.
            if (word == "boum") throw std::runtime_error("model failed");
            const auto it = answers.find(word);
            if (it == answers.end()) return std::nullopt;
            return it->second;
        };
    }
};

}  // namespace

TEST(FrenchG2PTest, KnownWordsNeverReachTheFallback) {
    RecordingFallback fallback;
    FrenchG2P g2p(lexicon(), fallback.function());
    // "est" and "pays" are not in this lexicon but still cause no request, so they are resolved
    // before the fallback is consulted.
    EXPECT_EQ(g2p.phonemize("les amis, est pays"), "lez amˈi, ɛ pɛˈi");
    EXPECT_TRUE(fallback.asked.empty());
}

TEST(FrenchG2PTest, OneRequestPerUnknownWord) {
    RecordingFallback fallback;
    fallback.answers = {{"chien", "ʃjɛ̃"}, {"aujourd", "oʒuʁd"}};
    FrenchG2P g2p(lexicon(), fallback.function());
    // Three spellings of the word, one of them capitalised, cost a single request under the
    // lowercase form.
    EXPECT_EQ(g2p.phonemize("chien chien Chien"), "ʃjˈɛ̃ ʃjˈɛ̃ ʃjˈɛ̃");
    EXPECT_EQ(fallback.asked, std::vector<std::string>{"chien"});
    // The answer stays cached across phonemize calls.
    EXPECT_EQ(g2p.phonemize("chien"), "ʃjˈɛ̃");
    EXPECT_EQ(fallback.asked.size(), 1u);

    // A word with an apostrophe is never sent whole: its unknown piece is.
    EXPECT_EQ(g2p.phonemize("aujourd'hui"), "oʒuʁdɥˈi");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"chien", "aujourd"}));
}

TEST(FrenchG2PTest, AnswerlessWordsAreAskedAgainLater) {
    RecordingFallback fallback;
    fallback.answers = {{"vide", ""}};
    FrenchG2P g2p(lexicon(), fallback.function());
    EXPECT_EQ(g2p.phonemize("les zzz vide zzz chats"), "le ʃˈa");
    // zzz occurs twice in the text but is asked once in this call; the missing answer and the
    // empty answer both leave their words out of the output.
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zzz", "vide"}));
    // Nothing was learnt, so a later call asks again: the model may be there by then.
    fallback.answers = {{"zzz", "zɛd"}, {"vide", "vid"}};
    EXPECT_EQ(g2p.phonemize("zzz vide"), "zˈɛd vˈid");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zzz", "vide", "zzz", "vide"}));
}

TEST(FrenchG2PTest, FallbackErrorsPassThroughAndKeepEarlierAnswers) {
    RecordingFallback fallback;
    fallback.answers = {{"chien", "ʃjɛ̃"}};
    FrenchG2P g2p(lexicon(), fallback.function());
    EXPECT_THROW(g2p.phonemize("chien boum"), std::runtime_error);
    // The answer for chien, given before the throw, was kept and is not asked for again.
    EXPECT_EQ(g2p.phonemize("chien"), "ʃjˈɛ̃");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"chien", "boum"}));
}

TEST(FrenchG2PTest, AspiratedAnswersBlockLiaison) {
    RecordingFallback fallback;
    // A leading ʼ in an answer marks an aspirated h; it blocks the z of les and is left out of the
    // output.
    fallback.answers = {{"hiboux", "ʼibu"}, {"idées", "ide"}};
    FrenchG2P g2p(lexicon(), fallback.function());
    EXPECT_EQ(g2p.phonemize("les hiboux"), "le ibˈu");
    EXPECT_EQ(g2p.phonemize("les idées"), "lez idˈe");
}

TEST(FrenchG2PTest, NumbersAreReadOut) {
    RecordingFallback fallback;
    FrenchG2P g2p(lexicon(), fallback.function());
    EXPECT_EQ(g2p.phonemize("J'ai 3 chats"), "ʒˈe tʁwˈa ʃˈa");
    EXPECT_TRUE(fallback.asked.empty());
    // Past the grammar's input limit, and past a NUL, numbers are still read.
    std::string text;
    for (int k = 0; k < 400; ++k) text += "J'ai 3 chats. ";
    const std::string spoken = g2p.phonemize(text);
    size_t threes = 0;
    for (size_t at = spoken.find("tʁwˈa"); at != std::string::npos; at = spoken.find("tʁwˈa", at + 1)) ++threes;
    EXPECT_EQ(threes, 400u);
    using namespace std::string_literals;
    // An embedded NUL is carried into the output, and the digit after it is still read.
    EXPECT_EQ(g2p.phonemize("chats\0 3 chats"s), "ʃˈa\0 tʁwˈa ʃˈa"s);
}

TEST(FrenchG2PTest, TheFallbackRunsWithoutTheInstanceHeld) {
    // A fallback that uses the same front-end (as a model-backed one may from another thread) must not
    // find it locked.
    std::unique_ptr<FrenchG2P> g2p;
    int calls = 0;
    g2p = std::make_unique<FrenchG2P>(lexicon(), [&](const std::string& word) -> std::optional<std::string> {
        ++calls;
        // The inner call can finish only if the instance is unlocked while its fallback runs; "ut"
        // comes back only if it gave the expected phonemes.
        if (word == "outer") return g2p->phonemize("les amis") == "lez amˈi" ? std::optional<std::string>("ut") : std::nullopt;
        return std::nullopt;
    });
    EXPECT_EQ(g2p->phonemize("outer"), "ˈut");
    // The inner text has only known words, so it adds no request.
    EXPECT_EQ(calls, 1);
}

TEST(FrenchG2PTest, ConcurrentCallersShareTheCache) {
    // The fallback runs unlocked, so callers interleave: each still gets its words, and a word is asked
    // at most once per caller.
    std::mutex mutex;
    std::map<std::string, int> asked;
    FrenchG2P g2p(lexicon(), [&](const std::string& word) -> std::optional<std::string> {
        {
            std::lock_guard lock(mutex);
            ++asked[word];
        }
        // The 1 ms pause widens the window in which threads overlap inside the fallback.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return word == "rien" ? std::nullopt : std::optional<std::string>("vi");
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) {
                // Thread t cycles through the eight words mota to moth, starting at offset t.
                const std::string word = "mot" + std::string(1, static_cast<char>('a' + (t + k) % 8));
                if (g2p.phonemize("les " + word + " rien chats") != "le vˈi ʃˈa") ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // "rien" never gets an answer, so every call asks again: 6 threads × 20 calls = 120; an
    // answered word is asked at most once per thread, so at most 6 times.
    for (const auto& [word, count] : asked) EXPECT_LE(count, word == "rien" ? 120 : 6) << word;
}
