#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Vocalith/ASR/Shared/PunctuationCommitLayer.hpp"

namespace vocalith {
namespace {

using namespace std::chrono_literals;

// Collects the updates handed to the callback; waits for one that a timer makes.
struct Recorder {
    explicit Recorder(PunctuationCommitLayer& layer) {
        layer.setUpdateCallback([this](const CommitLayerUpdate& update) {
            std::lock_guard lock(mutex);
            updates.push_back(update);
            arrivals.push_back(std::chrono::steady_clock::now());
            changed.notify_all();
        });
    }
    bool waitForCount(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return updates.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return updates.size();
    }
    CommitLayerUpdate last() {
        std::lock_guard lock(mutex);
        return updates.back();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CommitLayerUpdate> updates;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
};

TEST(PunctuationCommitLayerTests, PartialResultsCommitUpToTheirLastMark) {
    struct Case {
        const char* name;
        std::vector<std::string> partials;
        std::string committed, ghost, total;
        std::optional<CommitReason> reason;
    };
    const auto stop = CommitReason::punctuation(".");
    const std::vector<Case> cases{
        {"no mark", {"hello world"}, "", "hello world", "hello world", std::nullopt},
        {"mark inside",
         {"hello world", "hello world. how"},
         "hello world. ",
         "how",
         "hello world. how",
         stop},
        {"mark at the end", {"done!"}, "done! ", "", "done! ", CommitReason::punctuation("!")},
        {"the later of two marks",
         {"one. two? three"},
         "one. two? ",
         "three",
         "one. two? three",
         CommitReason::punctuation("?")},
        {"gap copied", {"a.  b"}, "a.  ", "b", "a.  b", stop},
        {"line break copied", {"a.\nb"}, "a.\n", "b", "a.\nb", stop},
        {"thin and no-break spaces copied",
         {"a.\u2009\u202Fb"},
         "a.\u2009\u202F",
         "b",
         "a.\u2009\u202Fb",
         stop},
        {"mark before a letter", {"e.g"}, "e. ", "g", "e. g", stop},
        {"empty text", {""}, "", "", "", std::nullopt},
        // A number is not cut: neither between digits nor after a trailing digit.
        {"decimal", {"it costs 3.5"}, "", "it costs 3.5", "it costs 3.5", std::nullopt},
        {"number still growing", {"it costs 3."}, "", "it costs 3.", "it costs 3.", std::nullopt},
        {"number then a sentence",
         {"it was 2024. Then 3.5"},
         "it was 2024. ",
         "Then 3.5",
         "it was 2024. Then 3.5",
         stop},
        {"thousands", {"1,000 people"}, "", "1,000 people", "1,000 people", std::nullopt},
        {"grapheme marks", {"así。 sí"}, "así。 ", "sí", "así。 sí", CommitReason::punctuation("。")},
    };
    for (const Case& c : cases) {
        PunctuationCommitLayer layer(60, {".", "?", "!", ",", "。"}, true);
        Recorder recorder(layer);
        CommitLayerUpdate update;
        for (const std::string& partial : c.partials) update = layer.processPartialText(partial);
        EXPECT_EQ(update.committedText, c.committed) << c.name;
        EXPECT_EQ(update.ghostText, c.ghost) << c.name;
        EXPECT_EQ(update.totalText, c.total) << c.name;
        EXPECT_EQ(update.lastCommitReason, c.reason) << c.name;
        ASSERT_EQ(recorder.count(), c.partials.size()) << c.name;
        EXPECT_EQ(recorder.last().totalText, c.total) << c.name;
    }
}

TEST(PunctuationCommitLayerTests, EndOfUtteranceAndManualCommitsMoveTheGhostText) {
    PunctuationCommitLayer layer(60, {".", "?", "!"}, true);
    Recorder recorder(layer);
    layer.processPartialText("hello. how");
    auto update = layer.processEOU();
    EXPECT_EQ(update.committedText, "hello. how") << "no second space after the commit's own";
    EXPECT_EQ(update.ghostText, "");
    EXPECT_EQ(update.totalText, "hello. how");
    EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());

    // Committed text ending in a letter gets one space first; nothing pending still reports.
    layer.processPartialText("are you");
    update = layer.manualCommit();
    EXPECT_EQ(update.committedText, "hello. how are you");
    EXPECT_EQ(update.lastCommitReason, CommitReason::manualCommit());
    const std::size_t before = recorder.count();
    update = layer.processEOU();
    EXPECT_EQ(update.committedText, "hello. how are you");
    EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());
    EXPECT_EQ(recorder.count(), before + 1);

    layer.reset();
    const CommitLayerUpdate cleared = recorder.last();
    EXPECT_EQ(cleared.committedText + cleared.ghostText + cleared.totalText, "");
    EXPECT_EQ(cleared.lastCommitReason, std::nullopt);

    // A commit that already ends in white space of any kind gets no second space.
    layer.processPartialText("fine.\u2009");
    layer.processPartialText("thanks");
    EXPECT_EQ(layer.processEOU().committedText, "fine.\u2009thanks");

    EXPECT_NE(CommitReason::punctuation("."), CommitReason::punctuation("?"));
    EXPECT_EQ(CommitReason::manualCommit(), CommitReason::manualCommit());
}

TEST(PunctuationCommitLayerTests, AQuietPeriodCommitsTheGhostTextOnce) {
    // Only the lower bounds of wall-clock waits are relied on, since a loaded machine makes every wait
    // longer: the commit must come no sooner than one timeout after the partial result that restarted it.
    PunctuationCommitLayer layer(1.0, {"."}, true);
    Recorder recorder(layer);
    std::chrono::steady_clock::time_point restarted;
    // Should the machine stall past the whole first wait, the timer rightly commits "hello": try again.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "the machine never let a partial result in within a second";
        layer.reset();
        const std::size_t base = recorder.count();
        layer.processPartialText("hello");
        std::this_thread::sleep_for(300ms);
        restarted = std::chrono::steady_clock::now();
        layer.processPartialText("hello there");  // restarts the wait
        if (recorder.count() == base + 2) break;
    }
    const std::size_t partials = recorder.count();
    ASSERT_TRUE(recorder.waitForCount(partials + 1, 30s));
    const CommitLayerUpdate timed = recorder.last();
    EXPECT_GE(recorder.arrivals.at(partials) - restarted, 1s) << "the first wait was superseded";
    EXPECT_EQ(timed.committedText, "hello there");
    EXPECT_EQ(timed.ghostText, "");
    EXPECT_EQ(timed.lastCommitReason, CommitReason::debounceTimeout());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.count(), partials + 1);

    // A partial result with a mark, a commit or a reset disarms the timer.
    layer.processPartialText("again");
    layer.processPartialText("again.");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(recorder.last().lastCommitReason, CommitReason::punctuation("."));

    // A sentence that ends in a number keeps its mark back, in case the number grows; if the speaker
    // stops there, the quiet period commits it.
    layer.reset();
    const std::size_t beforeNumber = recorder.count();
    const CommitLayerUpdate number = layer.processPartialText("Hi. It is 3.");
    EXPECT_EQ(number.committedText, "Hi. ");
    EXPECT_EQ(number.ghostText, "It is 3.");
    ASSERT_TRUE(recorder.waitForCount(beforeNumber + 2, 30s)) << "no timer after the held-back mark";
    EXPECT_EQ(recorder.last().committedText, "Hi. It is 3.");
    EXPECT_EQ(recorder.last().lastCommitReason, CommitReason::debounceTimeout());

    // Only a mark held back at the very end keeps a timer after a commit: one inside a number ends
    // nothing, so the tail waits like any tail after a mark. Waiting only ever delays a timer, so a
    // loaded machine can hide an extra commit here but never invent one.
    struct TailCase {
        const char* text;
        std::string ghost;
        bool timed;
    };
    for (const TailCase& c : std::vector<TailCase>{{"Hi. Pi is 3.14 exactly", "Pi is 3.14 exactly", false},
                                                   {"Hi. Pi is 3.14", "Pi is 3.14", false},
                                                   {"Hi. Pi is three exactly", "Pi is three exactly", false},
                                                   {"Hi. Pi is 3.14.", "Pi is 3.14.", true}}) {
        PunctuationCommitLayer tail(0.05, {"."}, true);
        Recorder tailUpdates(tail);
        EXPECT_EQ(tail.processPartialText(c.text).ghostText, c.ghost) << c.text;
        if (c.timed) {
            ASSERT_TRUE(tailUpdates.waitForCount(2, 30s)) << c.text;
            EXPECT_EQ(tailUpdates.last().lastCommitReason, CommitReason::debounceTimeout()) << c.text;
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(tailUpdates.count(), 1u) << c.text << ": committed on silence";
        }
    }

    PunctuationCommitLayer quiet(0.05, {"."}, false);
    Recorder never(quiet);
    quiet.processPartialText("hello");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(never.count(), 1u) << "with commits on timeout off the timer never commits";

    // A layer released with a timer pending ends quietly.
    auto released = std::make_unique<PunctuationCommitLayer>(0.05, std::set<std::string>{"."}, true);
    released->processPartialText("bye");
    released.reset();

    EXPECT_THROW(PunctuationCommitLayer(-1.0, {"."}, true), std::invalid_argument);
    EXPECT_THROW(PunctuationCommitLayer(std::nan(""), {"."}, true), std::invalid_argument);
}

}  // namespace
}  // namespace vocalith
