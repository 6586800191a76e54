/*
 * Tests a streaming echo-reference enhancer, SerenvoStream, and its owner, SerenvoManager, against
 * a small model built from a description plus a lambda, or from a TorchScript bundle. The model
 * subtracts the reference from the mic and delays the result by 256 samples. The delayed samples
 * travel between calls in the in_buf/out_buf state pair, and in_calls/out_calls counts calls
 * within a clip. The stream tests feed samples in arbitrary pieces and check what comes back,
 * which model contracts are refused at construction, how errors discard a clip, and how queued and
 * cancelled callers share the single model slot. The manager tests cover whole-signal processing,
 * loading from a folder, WAV files and a test hub.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Vocalith/Enhancement/Serenvo/SerenvoManager.hpp"
#include "Vocalith/Enhancement/Serenvo/SerenvoStream.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;

// Shared with the model lambda through a shared_ptr, so a test can change onCall after the stream
// is built and the next call sees the change. onCall receives the call index within the clip and
// the block's first mic sample.
struct Script {
    // A throw here surfaces as a model failure. Blocking here holds the stream's slot, which the
    // queueing tests rely on.
    std::function<void(int call, float firstMic)> onCall;  // may throw or block
    bool withEnhanced = true;
    int64_t enhancedLength = 0;  // 0: a whole block
};

// A tiny enhancer with the real contract and its 256-sample delay: the output is mic - ref, 256 samples
// late, the late samples carried in the state "buf"; the state "calls" counts calls within a clip.
std::shared_ptr<ml::Model> makeEnhancer(int64_t perCall, std::shared_ptr<Script> script = nullptr) {
    // Inputs are mic and ref of one block each, plus the state tensors, which are paired by name
    // as in_X and out_X.
    ml::ModelDescription description;
    const ml::Shape block{1, perCall};
    description.inputs = {{"mic", ml::DataType::float32, block, {}, {}},
                          {"ref", ml::DataType::float32, block, {}, {}},
                          {"in_buf", ml::DataType::float32, {1, 256}, {}, {}},
                          {"in_calls", ml::DataType::float32, {1}, {}, {}}};
    description.outputs = {{"out_buf", ml::DataType::float32, {1, 256}, {}, {}},
                           {"out_calls", ml::DataType::float32, {1}, {}, {}}};
    // With an enhancedLength of 0, or no script, the output is a whole block; a nonzero value
    // declares a shorter output.
    const int64_t enhancedLength = script && script->enhancedLength ? script->enhancedLength : perCall;
    if (!script || script->withEnhanced) {
        description.outputs.push_back({"enhanced", ml::DataType::float32, {1, enhancedLength}, {}, {}});
    }
    // The lambda captures script by shared_ptr, so it keeps the script alive and reads its current
    // fields on each call.
    return ml::FunctionModel::make(description, [perCall, enhancedLength, script](const ml::FeatureProvider& in,
                                                                                  ml::ModelState*) {
        const auto mic = in.multiArray("mic").toFloats();
        const auto ref = in.multiArray("ref").toFloats();
        const auto buf = in.multiArray("in_buf").toFloats();
        // in_calls holds the call count as a float. A new clip starts from zero states, so its
        // first call sees 0.
        const double calls = in.multiArray("in_calls").value(int64_t{0});
        if (script && script->onCall) script->onCall(static_cast<int>(calls), mic[0]);
        std::vector<float> clean(mic.size());
        for (std::size_t i = 0; i < mic.size(); ++i) clean[i] = mic[i] - ref[i];
        // The output is the previous call's 256 held samples followed by all but the last 256
        // clean samples, so it totals perCall. For 4096 that is 256 + 3840; for 256 it is only the
        // held buffer.
        std::vector<float> out(buf);
        out.insert(out.end(), clean.begin(), clean.end() - 256);
        ml::MultiArray enhanced({1, enhancedLength}, ml::DataType::float32);
        ml::MultiArray nextBuf({1, 256}, ml::DataType::float32);
        ml::MultiArray nextCalls({1}, ml::DataType::float32);
        // Copies only as many samples as the declared output holds, so a 100-sample output carries
        // the block's first 100 samples.
        std::copy_n(out.begin(), std::min<int64_t>(enhancedLength, perCall), enhanced.data<float>());
        // The last 256 clean samples become the next call's buffer, which produces the 256-sample
        // delay.
        std::copy(clean.end() - 256, clean.end(), nextBuf.data<float>());
        nextCalls.setValue(int64_t{0}, calls + 1);
        ml::FeatureProvider::Dictionary outputs{{"out_buf", nextBuf}, {"out_calls", nextCalls}};
        if (!script || script->withEnhanced) outputs.emplace("enhanced", enhanced);
        return ml::FeatureProvider(std::move(outputs));
    });
}

std::vector<float> signal(std::size_t count, float scale = 1.0f) {
    std::vector<float> values(count);
    // A deterministic pattern in [0, scale). The reference is built with scale 0.25, so mic - ref
    // differs from mic at every nonzero sample.
    for (std::size_t i = 0; i < count; ++i) values[i] = scale * static_cast<float>((i * 37) % 101) / 101.0f;
    return values;
}

// Every clip gives back exactly its microphone samples, cleaned and realigned, however it is fed.
TEST(SerenvoStreamTest, ReturnsEverySampleRealignedWhateverTheFeeding) {
    struct Case {
        int64_t perCall;
        std::vector<std::size_t> pieces;
        // For the 4096 case with pieces 1000, 5000, 3 and 9000: 1000 stays pending (0). 6000 runs
        // one block, whose first 256 samples are delay, giving 3840 with 1904 pending. 1907 gives
        // 0. 10907 runs two blocks (8192) with 2715 pending. The flush gives 2715 + 256 = 2971.
        std::vector<std::size_t> expectedSizes;  // of each enhance, then of the flush
    };
    const std::vector<Case> cases = {
        {4096, {4096}, {3840, 256}},
        {4096, {100}, {0, 100}},
        {256, {256, 256}, {0, 256, 256}},
        {4096, {1000, 5000, 3, 9000}, {0, 3840, 0, 8192, 2971}},
        {256, {0}, {0, 0}},
    };
    for (const auto& c : cases) {
        // Each case builds a fresh model and stream, so the delay and the call count start at
        // zero.
        SerenvoStream stream(makeEnhancer(c.perCall), c.perCall);
        std::size_t total = 0;
        for (const auto piece : c.pieces) total += piece;
        const auto mic = signal(total);
        const auto ref = signal(total, 0.25f);
        std::vector<float> out;
        std::vector<std::size_t> sizes;
        std::size_t offset = 0;
        for (const auto piece : c.pieces) {
            const auto got = stream.enhance(std::span(mic).subspan(offset, piece), std::span(ref).subspan(offset, piece));
            offset += piece;
            sizes.push_back(got.size());
            out.insert(out.end(), got.begin(), got.end());
        }
        const auto tail = stream.flush();
        sizes.push_back(tail.size());
        out.insert(out.end(), tail.begin(), tail.end());
        EXPECT_EQ(sizes, c.expectedSizes) << c.perCall << " per call";
        ASSERT_EQ(out.size(), total);
        // Exact equality holds because both the model and this check compute the same float
        // subtraction.
        for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(out[i], mic[i] - ref[i]) << "sample " << i;
        // Two state pairs: buf and calls.
        EXPECT_EQ(stream.stateCount(), 2);
    }
}

TEST(SerenvoStreamTest, ModelsThatBreakTheContractAreRefused) {
    // Copies a valid description and applies one change. The model returns nothing because
    // construction is expected to throw before any call.
    const auto variant = [](auto change) {
        ml::ModelDescription description = makeEnhancer(4096)->description();
        change(description);
        return ml::FunctionModel::make(description, [](const ml::FeatureProvider&, ml::ModelState*) { return ml::FeatureProvider(); });
    };
    struct Case {
        std::shared_ptr<ml::Model> model;
        int64_t perCall;
        std::string text;
    };
    const std::vector<Case> cases = {
        {makeEnhancer(4096), 256, "model consumes 4096 samples per call, expected 256"},
        {variant([](auto& d) { d.inputs[1].shape = {4096, 1}; }), 4096,
         "model 'ref' input shape [4096, 1] differs from its 'mic' input shape [1, 4096]"},
        {variant([](auto& d) { d.outputs.erase(d.outputs.begin() + 1); }), 4096, "state 'calls' has no matching output"},
        {variant([](auto& d) { d.inputs.resize(2); }), 4096, "model exposes no in_*/out_* state tensors"},
        {variant([](auto& d) { d.inputs[0].name = "microphone"; }), 4096, "model lacks 'mic'/'ref' inputs"},
        // Blocks of no samples would never use up the pending ones.
        {variant([](auto& d) { d.inputs[0].shape = d.inputs[1].shape = {1, 0}; }), 0,
         "samples per call must be at least 1, got 0"},
    };
    for (const auto& c : cases) {
        try {
            SerenvoStream stream(c.model, c.perCall);
            ADD_FAILURE() << c.text;
        } catch (const SerenvoError& error) {
            EXPECT_EQ(error.kind(), SerenvoError::Kind::modelLoadingFailed);
            // Every contract failure shares one kind and a common prefix before the specific text.
            EXPECT_EQ(error.description(), "Failed to load Serenvo model: " + c.text);
        }
    }
}

// A length mismatch touches nothing; a model failure discards the clip and says how many samples it cost,
// and the next call starts a new clip from zero states.
TEST(SerenvoStreamTest, FailuresLeaveTheStreamUsableAndAreReportedTruthfully) {
    auto script = std::make_shared<Script>();
    SerenvoStream stream(makeEnhancer(256, script), 256);
    // 100 samples are less than a 256-sample block: they stay pending and nothing comes back.
    EXPECT_TRUE(stream.enhance(signal(100), signal(100)).empty());
    try {
        stream.enhance(signal(10), signal(11));
        ADD_FAILURE();
    } catch (const SerenvoError& error) {
        EXPECT_EQ(error.kind(), SerenvoError::Kind::lengthMismatch);
        EXPECT_EQ(error.mic(), 10);
        EXPECT_EQ(error.reference(), 11);
        EXPECT_EQ(error.description(), "Serenvo mic (10) and reference (11) sample counts differ");
    }
    // The flush returns the 100 pending samples, which shows the mismatch left them untouched.
    EXPECT_EQ(stream.flush().size(), 100u) << "the pending samples survived the mismatch";

    script->onCall = [](int call, float) {
        if (call == 2) throw std::runtime_error("device lost");
    };
    // After the flush ended the clip, 512 samples make calls 0 and 1. The first yields only delay,
    // so 256 come back and the delay owes 256.
    EXPECT_EQ(stream.enhance(signal(512), signal(512)).size(), 256u);
    try {
        stream.enhance(signal(600), signal(600));
        ADD_FAILURE();
    } catch (const SerenvoError& error) {
        // 856 = the 256 held by the delay + the 600 just given. Call 2 throws before any of them
        // return.
        EXPECT_EQ(error.description(), "Serenvo processing failed: device lost (clip discarded: 856 owed samples dropped)");
    }
    std::vector<int> calls;
    script->onCall = [&calls](int call, float) { calls.push_back(call); };
    // The failed clip was discarded, so calls restart at 0 and the first block is again all delay.
    EXPECT_EQ(stream.enhance(signal(256), signal(256)).size(), 0u) << "a new clip drops its first 256 samples again";
    EXPECT_EQ(calls, (std::vector<int>{0})) << "from zero states";

    auto broken = std::make_shared<Script>();
    broken->withEnhanced = false;
    SerenvoStream missing(makeEnhancer(256, broken), 256);
    try {
        missing.enhance(signal(256), signal(256));
        ADD_FAILURE();
    } catch (const SerenvoError& error) {
        // The model runs but lacks the 'enhanced' output, so the first block's 256 samples are
        // owed and dropped.
        EXPECT_EQ(error.description(),
                  "Serenvo processing failed: missing 'enhanced' output (clip discarded: 256 owed samples dropped)");
    }
    EXPECT_TRUE(missing.flush().empty()) << "nothing owed any more";

    // An output shorter than a block is read only as far as it goes; the rest is silence.
    auto shortOutput = std::make_shared<Script>();
    // With a zero reference, clean equals mic. The second call returns the first block's samples,
    // cut to 100; the stream pads the remaining 156 with zeros.
    shortOutput->enhancedLength = 100;
    SerenvoStream shortStream(makeEnhancer(256, shortOutput), 256);
    const auto mic = signal(512);
    const auto got = shortStream.enhance(mic, std::vector<float>(512, 0.0f));
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 100), std::vector<float>(mic.begin(), mic.begin() + 100));
    EXPECT_EQ(std::vector<float>(got.begin() + 100, got.end()), std::vector<float>(156, 0.0f));
}

// Operations are served one at a time in arrival order; a waiter cancelled while queued leaves the queue
// and the others keep their order.
TEST(SerenvoStreamTest, OperationsQueueInOrderAndWaitersCanBeCancelled) {
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    std::vector<float> order;
    auto script = std::make_shared<Script>();
    // Records the order in which callers reach the model, by their first sample. The caller
    // feeding 1.0 holds the slot until release.
    script->onCall = [&](int, float first) {
        std::unique_lock guard(lock);
        order.push_back(first);
        if (first == 1.0f) changed.wait(guard, [&] { return release; });
    };
    SerenvoStream stream(makeEnhancer(256, script), 256);
    const auto feed = [&](float value, std::stop_token stop = {}) {
        const std::vector<float> mic(256, value);
        return stream.enhance(mic, mic, stop);
    };
    std::thread first([&] { feed(1.0f); });
    // Spins until the first caller is inside the model, so it owns the slot before the others
    // queue.
    while (true) {
        std::lock_guard guard(lock);
        if (!order.empty()) break;
    }
    std::thread second([&] { feed(2.0f); });
    // Each sleep lets a thread queue before the next starts, so arrival order is 2, 3, 4.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::stop_source cancel;
    std::atomic<bool> cancelled{false};
    std::thread third([&] {
        try {
            feed(3.0f, cancel.get_token());
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread fourth([&] { feed(4.0f); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Cancels the third caller while it is still queued behind the blocked first.
    cancel.request_stop();
    third.join();
    EXPECT_TRUE(cancelled);
    {
        std::lock_guard guard(lock);
        release = true;
    }
    changed.notify_all();
    first.join();
    second.join();
    fourth.join();
    // 3 is absent and 4 still follows 2: the cancelled waiter left the queue without disturbing
    // it.
    EXPECT_EQ(order, (std::vector<float>{1.0f, 2.0f, 4.0f}));
}

// Cancelled during a model call, or with the call failing because of it: the caller gets the cancellation,
// the clip is discarded and the slot is free for the next call.
TEST(SerenvoStreamTest, CancellationDuringACallEndsTheClipAndFreesTheSlot) {
    // Runs once with cancellation only and once with the model also throwing after the stop is
    // requested.
    for (const bool failing : {false, true}) {
        std::stop_source cancel;
        auto script = std::make_shared<Script>();
        script->onCall = [&](int call, float) {
            // 1024 samples make four calls. Cancellation is requested during call 1, the second
            // block.
            if (call != 1) return;
            cancel.request_stop();
            if (failing) throw std::runtime_error("interrupted");
        };
        SerenvoStream stream(makeEnhancer(256, script), 256);
        // In both cases the caller gets a CancellationError, not a model failure.
        EXPECT_THROW(stream.enhance(signal(1024), signal(1024), cancel.get_token()), CancellationError) << failing;
        EXPECT_TRUE(stream.flush().empty()) << "nothing is owed from the discarded clip";
        script->onCall = nullptr;
        // 256 of 512 come back: a new clip with its delay, and the slot was not left held.
        EXPECT_EQ(stream.enhance(signal(512), signal(512)).size(), 256u);
    }
}

// A waiter whose cancellation meets the owner's release must either take the slot or leave it free: the
// slot handed to a waiter that then gives up would stay taken for ever.
TEST(SerenvoStreamTest, ACancelledWaiterNeverStrandsTheSlot) {
    std::atomic<bool> go{false};
    std::atomic<bool> ownerInside{false};
    auto script = std::make_shared<Script>();
    // The owner, feeding 1.0, spins inside its call until go, so the waiter is queued when the
    // release happens.
    script->onCall = [&](int, float first) {
        if (first != 1.0f) return;
        ownerInside = true;
        while (!go) std::this_thread::yield();
    };
    // Leaked when the slot is stranded, so that the blocked thread never touches a destroyed stream.
    auto* stream = new SerenvoStream(makeEnhancer(256, script), 256);
    const std::vector<float> owner(256, 1.0f);
    const std::vector<float> waiter(256, 2.0f);
    for (int round = 0; round < 1500; ++round) {
        go = false;
        ownerInside = false;
        std::thread first([&] { stream->enhance(owner, owner); });
        while (!ownerInside) std::this_thread::yield();
        std::stop_source cancel;
        std::thread second([&] {
            try {
                stream->enhance(waiter, waiter, cancel.get_token());
            } catch (const CancellationError&) {
            }
        });
        // Let the waiter queue up, then release and cancel together, shifted a little each round.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        go = true;
        // The gap between release and cancel ranges from 0 to 9750 ns over every 40 rounds,
        // sweeping the race window.
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds((round % 40) * 250);
        while (std::chrono::steady_clock::now() < until) {
        }
        cancel.request_stop();
        first.join();
        second.join();
        auto done = std::make_shared<std::atomic<bool>>(false);
        // reset needs the slot. It runs on a detached thread so that a stranded slot hangs only
        // that thread and the deadline catches it.
        std::thread([stream, done] {
            stream->reset();
            *done = true;
        }).detach();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!*done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // The 60-second deadline turns a hang into a failure naming the round.
        ASSERT_TRUE(*done) << "the slot stayed taken after round " << round;
    }
    delete stream;
}

TEST(SerenvoManagerTest, ProcessReturnsTheSignalsLengthAndKeepsNoState) {
    const SerenvoManager manager(SerenvoConfig::defaults(), makeEnhancer(4096));
    // The defaults are 256 ms chunks on the CPU, which means 4096 samples per call, or 16 frames
    // of 256 samples each.
    EXPECT_EQ(manager.config().chunk, SerenvoChunk::batch256ms);
    EXPECT_EQ(manager.config().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(manager.makeStream()->samplesPerCall(), 4096);
    EXPECT_EQ(SerenvoChunk::batch256ms.framesPerCall(), 16);
    EXPECT_EQ(SerenvoChunk::realtime16ms.framesPerCall(), 1);
    // Lengths cover empty input, a partial block, one delay length, and signals spanning one or
    // two blocks.
    for (const std::size_t length : {0u, 100u, 256u, 5000u, 9000u}) {
        const auto mic = signal(length);
        const auto once = manager.process(mic);
        EXPECT_EQ(once.size(), length);
        // Identical output on a repeat shows that each process call starts from zero states.
        EXPECT_EQ(manager.process(mic), once) << "no state carries over";
        // An omitted reference gives the same result as an all-zero reference.
        EXPECT_EQ(manager.process(mic, std::vector<float>(length, 0.0f)), once);
    }
    EXPECT_THROW(manager.process(signal(3), signal(4)), SerenvoError);

    // A null model makes the manager unavailable, and process then throws instead of running.
    const SerenvoManager none(SerenvoConfig::defaults(), std::shared_ptr<ml::Model>());
    EXPECT_FALSE(none.isAvailable());
    try {
        none.process(signal(10));
        ADD_FAILURE();
    } catch (const SerenvoError& error) {
        EXPECT_EQ(error.description(), "Serenvo not initialized");
    }

    quillet::test::TempDir temp;
    try {
        SerenvoManager fromFolder(SerenvoConfig::defaults(), temp.path());
        ADD_FAILURE();
    } catch (const SerenvoError& error) {
        EXPECT_EQ(error.kind(), SerenvoError::Kind::modelLoadingFailed);
        // An empty folder fails loading, and the message names the expected bundle path followed
        // by the reason.
        EXPECT_NE(error.description().find((temp / "serenvo-v1.3-4.8M-256ms.mlmodelc").string() + ": "), std::string::npos)
            << error.description();
    }
}

// A TorchScript bundle with the enhancer contract, loaded from a folder: its state outputs go back in as the
// next call's inputs, and the whole signal comes back cleaned and realigned.
TEST(SerenvoManagerTest, ABundleWithTheContractEnhancesFromAFolder) {
    quillet::test::TempDir temp;
    // The script mirrors makeEnhancer for 4096-sample blocks: the held 256 samples plus 3840 new
    // ones, with the last 256 carried out in out_buf.
    ml::BundleBuilder::write(temp / "serenvo-v1.3-4.8M-256ms.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    clean = inputs["mic"] - inputs["ref"]
    return {"enhanced": torch.cat([inputs["in_buf"], clean[:, :3840]], 1), "out_buf": clean[:, 3840:],
            "out_calls": inputs["in_calls"] + 1.0}
)", makeEnhancer(4096)->description());
    const SerenvoManager manager(SerenvoConfig::defaults(), temp.path());
    ASSERT_TRUE(manager.isAvailable());
    const auto mic = signal(10000);
    const auto ref = signal(10000, 0.25f);
    // 10000 samples are not a whole number of blocks, so this also covers the tail beyond two
    // blocks.
    const auto out = manager.process(mic, ref);
    ASSERT_EQ(out.size(), mic.size());
    for (std::size_t i = 0; i < mic.size(); ++i) ASSERT_EQ(out[i], mic[i] - ref[i]) << "sample " << i;
}

// Files: a missing reference is silence, and a shorter one ends in silence.
TEST(SerenvoManagerTest, ProcessesFilesWithAFittedReference) {
    // A 16 ms chunk matches the 256-sample model given here.
    const SerenvoManager manager({SerenvoVariant::v12, SerenvoChunk::realtime16ms, ml::ComputeUnits::cpuOnly},
                                 makeEnhancer(256));
    quillet::test::TempDir temp;
    const auto mic = signal(32000, 0.5f);
    const auto ref = signal(16000, 0.25f);
    // Both files are mono at 16 kHz; the reference is half as long as the mic.
    quillet::test::writeWavFile(temp / "mic.wav", 16000, 1, mic, true);
    quillet::test::writeWavFile(temp / "ref.wav", 16000, 1, ref, true);
    EXPECT_EQ(manager.process(temp / "mic.wav", std::nullopt), manager.process(mic));
    std::vector<float> fitted = ref;
    fitted.resize(mic.size(), 0.0f);
    // The shorter reference is padded with zeros up to the mic length.
    EXPECT_EQ(manager.process(temp / "mic.wav", temp / "ref.wav"), manager.process(mic, fitted));
}

// The default configuration fetches and loads "serenvo-v1.3-4.8M-256ms.mlmodelc" on the CPU only.
TEST(SerenvoManagerTest, LoadsTheConfiguredFileThroughTheHub) {
    quillet::test::TestHub hub;
    // The registry points at the test hub, no token is set, and model data goes under the
    // temporary home.
    const quillet::test::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
    const quillet::test::ScopedEnv token("HF_TOKEN", std::nullopt);
    quillet::test::TempDir home;
    const quillet::test::ScopedEnv data("XDG_DATA_HOME", home.path().string());
    HFClient::setOfflineMode(false);
    // The hub serves the tiny bundle under the default 256 ms bundle name.
    for (const auto& [file, bytes] : quillet::test::tinyBundleFiles()) {
        hub.addFile(Repo::serenvo.remotePath(), "serenvo-v1.3-4.8M-256ms.mlmodelc/" + file, bytes);
    }
    const SerenvoManager manager;
    ASSERT_TRUE(manager.isAvailable());
    // Only the configured bundle is fetched; the 16 ms variant is not.
    EXPECT_TRUE(std::filesystem::exists(home / "Vocalith" / "Models" / "serenvo" / "serenvo-v1.3-4.8M-256ms.mlmodelc"));
    EXPECT_FALSE(std::filesystem::exists(home / "Vocalith" / "Models" / "serenvo" / "serenvo-v1.3-4.8M-16ms.mlmodelc"));
    // The tiny bundle is not an enhancer: the first stream says so.
    EXPECT_THROW(manager.makeStream(), SerenvoError);
}

}  // namespace
}  // namespace vocalith
