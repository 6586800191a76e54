#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

namespace vocalith {
namespace {

using namespace std::chrono_literals;

constexpr AudioSource mic = AudioSource::microphone;
constexpr AudioSource sys = AudioSource::system;

// A variant recogniser that records what the session asks of it.
class FakeEngine : public StreamingAsrManager {
  public:
    explicit FakeEngine(StreamingModelVariant variant) : variant(variant) {}

    std::string displayName() const override { return variant.displayName(); }
    void loadModels() override {
        ++loads;
        if (failLoad) throw std::runtime_error("engine load failed");
    }
    void appendAudio(const platform::audio::PcmBuffer&) override {}
    void processBufferedAudio() override {}
    std::string finish() override { return {}; }
    void reset() override {
        ++resets;
        if (failReset) throw std::runtime_error("reset failed");
    }
    void cleanup() override { ++cleanups; }
    void setPartialTranscriptCallback(PartialTranscriptCallback) override {}
    std::string getPartialTranscript() const override { return {}; }

    const StreamingModelVariant variant;
    bool failLoad = false;
    bool failReset = false;
    std::atomic<int> loads{0};
    std::atomic<int> resets{0};
    std::atomic<int> cleanups{0};
};

// Stand-ins for the batch model download and the engines; each can be told to fail, and the first call
// of each can be held until the test lets it go.
struct Loaders {
    std::atomic<int> modelSetLoads{0};
    std::atomic<bool> failModelSet{false};
    std::atomic<bool> failEngineLoad{false};
    std::mutex mutex;
    std::vector<FakeEngine*> engines;

    std::promise<void> firstCallEntered;
    std::shared_future<void> release;

    void holdFirstCall(std::shared_future<void> gate) { release = std::move(gate); }

    void maybeHold(int call) {
        if (call != 1 || !release.valid()) return;
        firstCallEntered.set_value();
        release.wait();
    }

    SlidingWindowAsrSession::ModelSetLoader modelSet() {
        return [this] {
            const int call = ++modelSetLoads;
            maybeHold(call);
            if (failModelSet) throw std::runtime_error("hub unreachable");
            return AsrModels{};
        };
    }

    SlidingWindowAsrSession::EngineFactory engineFactory() {
        return [this](const StreamingModelVariant& variant) {
            auto engine = std::make_unique<FakeEngine>(variant);
            engine->failLoad = failEngineLoad;
            int call = 0;
            {
                std::lock_guard lock(mutex);
                engines.push_back(engine.get());
                call = static_cast<int>(engines.size());
            }
            maybeHold(call);
            return engine;
        };
    }

    int engineCount() {
        std::lock_guard lock(mutex);
        return static_cast<int>(engines.size());
    }
};

TEST(SlidingWindowAsrSessionTests, StreamsShareOneModelSetAndOneStreamPerSource) {
    Loaders loaders;
    SlidingWindowAsrSession session(loaders.modelSet(), loaders.engineFactory());
    EXPECT_FALSE(session.modelsLoaded());

    // The first stream loads the shared set; the second source reuses it.
    const auto micStream = session.createStream(mic, SlidingWindowAsrConfig::defaults());
    ASSERT_TRUE(micStream);
    EXPECT_EQ(micStream->source(), mic);
    EXPECT_TRUE(session.modelsLoaded());
    const auto sysStream = session.createStream(sys, SlidingWindowAsrConfig::streaming());
    EXPECT_EQ(sysStream->source(), sys);
    EXPECT_NE(sysStream, micStream);
    session.loadModels();
    EXPECT_EQ(loaders.modelSetLoads, 1);

    // A second request for a source returns its stream, whatever configuration it asks for.
    EXPECT_EQ(session.createStream(mic, SlidingWindowAsrConfig::custom(5.0, 0.5)), micStream);
    EXPECT_EQ(session.activeStreams(), (SlidingWindowAsrSession::Streams{{mic, micStream}, {sys, sysStream}}));
    EXPECT_EQ(session.getStream(sys), sysStream);

    // Removal forgets without stopping: the caller's stream still finishes normally.
    session.removeStream(mic);
    session.removeStream(mic);
    EXPECT_EQ(session.getStream(mic), nullptr);
    EXPECT_EQ(session.activeStreams(), (SlidingWindowAsrSession::Streams{{sys, sysStream}}));
    EXPECT_EQ(micStream->finish(), "");
    EXPECT_EQ(loaders.modelSetLoads, 1);
}

TEST(SlidingWindowAsrSessionTests, FailedStreamCreationLeavesTheSessionAsItWas) {
    Loaders loaders;
    SlidingWindowAsrSession session(loaders.modelSet(), loaders.engineFactory());

    // The load fails: its own error comes through and nothing is kept.
    loaders.failModelSet = true;
    try {
        session.createStream(mic, SlidingWindowAsrConfig::defaults());
        FAIL() << "created without models";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "hub unreachable");
    }
    EXPECT_FALSE(session.modelsLoaded());
    EXPECT_TRUE(session.activeStreams().empty());

    // The stream fails to start: the models stay loaded, no stream is kept, and a later request succeeds.
    loaders.failModelSet = false;
    SlidingWindowAsrConfig invalid = SlidingWindowAsrConfig::defaults();
    invalid.chunkSeconds = -1;
    try {
        session.createStream(mic, invalid);
        FAIL() << "an invalid configuration started";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
    }
    EXPECT_TRUE(session.modelsLoaded());
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_TRUE(session.createStream(mic, SlidingWindowAsrConfig::defaults()));
    EXPECT_EQ(loaders.modelSetLoads, 2);
}

TEST(SlidingWindowAsrSessionTests, EnginesArePerSourceAndLoadTheirOwnModels) {
    Loaders loaders;
    SlidingWindowAsrSession session(loaders.modelSet(), loaders.engineFactory());

    loaders.failEngineLoad = true;
    EXPECT_THROW(session.createEngine(StreamingModelVariant::nemotron560ms, mic), std::runtime_error);
    EXPECT_EQ(session.getEngine(mic), nullptr);

    loaders.failEngineLoad = false;
    const auto engine = session.createEngine(StreamingModelVariant::parakeetEou320ms, mic);
    ASSERT_TRUE(engine);
    const auto* fake = dynamic_cast<const FakeEngine*>(engine.get());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->variant, StreamingModelVariant::parakeetEou320ms);
    EXPECT_EQ(fake->loads, 1);
    // Engines do not touch the streams' shared model set.
    EXPECT_EQ(loaders.modelSetLoads, 0);

    // Another variant for the same source gets the first engine; the other source gets its own.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::parakeetUnified640ms, mic), engine);
    const auto other = session.createEngine(StreamingModelVariant::parakeetUnified640ms, sys);
    EXPECT_NE(other, engine);
    EXPECT_EQ(loaders.engineCount(), 3);

    // A source may hold a stream and an engine at once; removing one leaves the other.
    const auto stream = session.createStream(mic, SlidingWindowAsrConfig::defaults());
    session.removeEngine(mic);
    EXPECT_EQ(session.getEngine(mic), nullptr);
    EXPECT_EQ(session.getStream(mic), stream);
    EXPECT_EQ(fake->resets + fake->cleanups, 0) << "removal leaves the engine to its holder";
}

TEST(SlidingWindowAsrSessionTests, CleanupCancelsStreamsResetsEnginesAndCanStartOver) {
    Loaders loaders;
    SlidingWindowAsrSession session(loaders.modelSet(), loaders.engineFactory());
    const auto stream = session.createStream(sys, SlidingWindowAsrConfig::defaults());
    auto updates = stream->transcriptionUpdates();
    const auto failing = session.createEngine(StreamingModelVariant::nemotron2240ms, mic);
    const auto engine = session.createEngine(StreamingModelVariant::nemotron1120ms, sys);
    dynamic_cast<FakeEngine&>(*failing).failReset = true;

    session.cleanup();

    // The stream was cancelled: its update stream ends.
    auto ended = std::async(std::launch::async, [&updates] { return updates.next(); });
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(ended.get(), std::nullopt);
    // Both engines were reset, not cleaned up, the failing one included.
    for (const auto& held : {failing, engine}) {
        const auto& fake = dynamic_cast<const FakeEngine&>(*held);
        EXPECT_EQ(fake.resets, 1);
        EXPECT_EQ(fake.cleanups, 0);
    }
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_EQ(session.getEngine(mic), nullptr);
    EXPECT_EQ(session.getEngine(sys), nullptr);
    EXPECT_FALSE(session.modelsLoaded());

    // Usable again: the shared set is loaded afresh.
    EXPECT_NE(session.createStream(sys, SlidingWindowAsrConfig::defaults()), stream);
    EXPECT_EQ(loaders.modelSetLoads, 2);
}

// Two callers asking for one source's recogniser while the first is still loading must both get the same
// one: none is built only to be dropped, and none is lost with a stream left running unseen.
TEST(SlidingWindowAsrSessionTests, OverlappingCreationsForOneSourceShareOneRecogniser) {
    for (const bool engines : {false, true}) {
        SCOPED_TRACE(engines ? "engines" : "streams");
        Loaders loaders;
        std::promise<void> gate;
        loaders.holdFirstCall(gate.get_future().share());
        SlidingWindowAsrSession session(loaders.modelSet(), loaders.engineFactory());

        const auto create = [&]() -> std::shared_ptr<void> {
            if (engines) return session.createEngine(StreamingModelVariant::parakeetEou160ms, mic);
            return session.createStream(mic, SlidingWindowAsrConfig::defaults());
        };
        auto first = std::async(std::launch::async, create);
        loaders.firstCallEntered.get_future().wait();
        auto second = std::async(std::launch::async, create);
        // Give the second caller time to get past where an unserialised session would let it in.
        EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
        // Meanwhile the session still answers.
        EXPECT_EQ(session.getStream(mic), nullptr);
        gate.set_value();

        const auto a = first.get();
        const auto b = second.get();
        ASSERT_TRUE(a);
        EXPECT_EQ(a, b);
        if (engines) {
            EXPECT_EQ(loaders.engineCount(), 1);
            EXPECT_EQ(session.getEngine(mic), a);
        } else {
            EXPECT_EQ(loaders.modelSetLoads, 1);
            EXPECT_EQ(session.activeStreams().size(), 1u);
            EXPECT_EQ(session.getStream(mic), a);
        }
        session.cleanup();
    }
}

// A creation that fails while another caller waits for the same source must let that caller in: it then
// builds its own recogniser rather than hanging or handing back nothing.
TEST(SlidingWindowAsrSessionTests, AFailedCreationLetsTheWaitingCallerBuildItsOwn) {
    for (const bool engines : {false, true}) {
        SCOPED_TRACE(engines ? "engines" : "streams");
        Loaders loaders;
        std::promise<void> gate;
        loaders.holdFirstCall(gate.get_future().share());
        SlidingWindowAsrSession session(loaders.modelSet(), loaders.engineFactory());
        // The first engine fails to load; the first stream waits for the shared set, then fails to start.
        loaders.failEngineLoad = engines;
        SlidingWindowAsrConfig invalid = SlidingWindowAsrConfig::defaults();
        invalid.chunkSeconds = -1;

        const auto create = [&](const SlidingWindowAsrConfig& config) -> std::shared_ptr<void> {
            if (engines) return session.createEngine(StreamingModelVariant::nemotron560ms, sys);
            return session.createStream(sys, config);
        };
        auto first = std::async(std::launch::async, create, invalid);
        loaders.firstCallEntered.get_future().wait();
        loaders.failEngineLoad = false;
        auto second = std::async(std::launch::async, create, SlidingWindowAsrConfig::defaults());
        EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
        gate.set_value();

        if (engines) {
            EXPECT_THROW(first.get(), std::runtime_error);
        } else {
            EXPECT_THROW(first.get(), SlidingWindowAsrError);
        }
        ASSERT_EQ(second.wait_for(60s), std::future_status::ready) << "the failed creation kept its lock";
        const auto made = second.get();
        ASSERT_TRUE(made);
        if (engines) {
            EXPECT_EQ(session.getEngine(sys), made);
            EXPECT_EQ(loaders.engineCount(), 2);
        } else {
            EXPECT_EQ(session.getStream(sys), made);
            EXPECT_EQ(loaders.modelSetLoads, 1);
        }
        session.cleanup();
    }
}

// Captures what the session logs, info lines included (the system log echoes to standard error while
// LOG_PERROR is set).
class SessionLog {
  public:
    SessionLog() { openlog("session-tests", LOG_PERROR, LOG_USER); }
    ~SessionLog() { stopEcho(); }
    std::string finish() {
        stopEcho();
        return capture_.finish();
    }

  private:
    static void stopEcho() {
        openlog(nullptr, 0, LOG_USER);
        closelog();
    }
    quillet::test::CaptureFd capture_;
};

TEST(SlidingWindowAsrSessionTests, LogsEachStepWithTheSourcesCaseName) {
    Loaders loaders;
    std::string log;
    {
        SessionLog capture;
        SlidingWindowAsrSession session(loaders.modelSet(), loaders.engineFactory());
        session.createStream(mic, SlidingWindowAsrConfig::defaults());
        session.createStream(mic, SlidingWindowAsrConfig::defaults());
        session.loadModels();
        session.createEngine(StreamingModelVariant::parakeetUnifiedOffline15s, sys);
        session.createEngine(StreamingModelVariant::nemotron560ms, sys);
        session.removeStream(sys);
        session.removeEngine(mic);
        session.createStream(sys, SlidingWindowAsrConfig::defaults());
        session.removeStream(sys);
        session.createEngine(StreamingModelVariant::parakeetEou160ms, mic);
        session.cleanup();
        log = capture.finish();
    }
    const std::vector<std::string> expected{
        "Created new SlidingWindowAsrSession",
        "Loading ASR models for session...",
        "ASR models loaded successfully",
        "Creating new stream for source: microphone",
        "Stream already exists for source: microphone. Returning existing stream.",
        "Models already loaded, skipping initialization",
        "Creating Parakeet Unified 0.6B (offline 15s batch) engine for source: system",
        "Engine already exists for source: system. Returning existing engine.",
        "Creating new stream for source: system",
        "Removed stream for source: system",
        "Creating Parakeet EOU 120M (160ms) engine for source: microphone",
        "Cleaning up SlidingWindowAsrSession...",
        "Cancelled stream for source: microphone",
        "Reset engine for source: microphone",
        "Reset engine for source: system",
        "SlidingWindowAsrSession cleanup complete",
    };
    std::size_t from = 0;
    for (const std::string& line : expected) {
        const auto at = log.find(line, from);
        ASSERT_NE(at, std::string::npos) << '"' << line << "\" missing or out of order in:\n" << log;
        from = at + line.size();
    }
    // Removing what a source does not have is silent.
    EXPECT_EQ(log.find("Removed engine"), std::string::npos);
    EXPECT_EQ(log.find("Removed stream for source: system"), log.rfind("Removed stream for source: system"));
}

// With the library's own loaders, an unreachable hub fails the creation and leaves the session empty.
TEST(SlidingWindowAsrSessionTests, DefaultLoadersPassTheDownloadFailureOn) {
    SlidingWindowAsrSession session;
    EXPECT_ANY_THROW(session.createStream(mic, SlidingWindowAsrConfig::defaults()));
    EXPECT_FALSE(session.modelsLoaded());
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::parakeetEou160ms, sys));
    EXPECT_EQ(session.getEngine(sys), nullptr);
}

}  // namespace
}  // namespace vocalith
