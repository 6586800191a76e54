#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PocketTtsFailure.hpp"
#include "PocketTtsStoreFixture.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/ThreadPool.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsManager.hpp"

namespace vocalith {
namespace {

using Synth = PocketTtsSynthesizer;
using Frame = Synth::AudioFrame;
using Placement = PocketTtsModelPlacement;
namespace fs = std::filesystem;

struct Outcome {
    std::vector<Frame> frames;
    std::string error = "no error";
};

Outcome drain(Synth::FrameStream& stream) {
    Outcome outcome;
    try {
        while (auto frame = stream.next()) outcome.frames.push_back(std::move(*frame));
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    return outcome;
}
Outcome drain(Synth::FrameStream&& stream) {
    return drain(stream);
}

// A loaded english gpu store and a voice of `promptLength` audio-prompt frames.
class PocketTtsStreamingTest : public quillet::test::PocketTtsStoreFixture {
  protected:
    std::shared_ptr<PocketTtsModelStore> store;

    void load(Placement placement = Placement::gpu) {
        writePack(PocketTtsLanguage::english,
                  ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, placement));
        store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, temp.path(),
                                                      PocketTtsPrecision::fp16, placement,
                                                      PocketTtsComputeUnits{}, loader(6));
        store->loadIfNeeded();
    }
    static PocketTtsVoiceData voice(int promptLength) {
        return PocketTtsVoiceData(std::vector<float>(static_cast<size_t>(promptLength) * 1024, 0.1f),
                                  promptLength, std::nullopt);
    }
    Outcome speak(const std::string& text, int promptLength = 4, std::optional<uint64_t> seed = 7,
                  int maxTokens = 50, float temperature = 0.7f) {
        return drain(Synth::withModelStore(store, [&] {
            return Synth::synthesizeStreamingVoiceData(text, voice(promptLength), temperature, seed,
                                                       maxTokens, PocketTtsLanguage::english);
        }));
    }
};

TEST_F(PocketTtsStreamingTest, TextBecomesFramesChunkByChunk) {
    eosPosition = 0;  // the end of speech at the first step of every chunk
    load();
    const std::string text = "The first sentence is here. And a second one follows it.";
    const auto outcome = speak(text, 4, 7, 8);
    ASSERT_EQ(outcome.error, "no error");
    ASSERT_FALSE(outcome.frames.empty());
    const int chunkCount = outcome.frames.front().chunkCount;
    EXPECT_GE(chunkCount, 2);
    int expectedChunk = 0, expectedFrame = 0;
    for (const auto& frame : outcome.frames) {
        if (frame.chunkIndex != expectedChunk) {
            EXPECT_EQ(frame.chunkIndex, expectedChunk + 1);
            expectedChunk = frame.chunkIndex;
            expectedFrame = 0;
        }
        EXPECT_EQ(frame.frameIndex, expectedFrame++);
        EXPECT_EQ(frame.chunkCount, chunkCount);
        EXPECT_FALSE(frame.utteranceIndex.has_value());
        EXPECT_EQ(frame.samples.size(), 1920u);
    }
    EXPECT_EQ(expectedChunk, chunkCount - 1);

    // The same seed gives the same audio; another seed other noise.
    const auto again = speak(text, 4, 7, 8);
    const auto other = speak(text, 4, 8, 8);
    ASSERT_EQ(again.frames.size(), outcome.frames.size());
    EXPECT_EQ(again.frames.back().samples, outcome.frames.back().samples);
    EXPECT_NE(other.frames.front().samples, outcome.frames.front().samples);

    // An empty text is one empty chunk: no tokens, yet prefilled and spoken.
    const auto empty = speak("");
    EXPECT_EQ(empty.error, "no error");
    EXPECT_FALSE(empty.frames.empty());
}

TEST_F(PocketTtsStreamingTest, SpeechEndsAFixedTailAfterTheEndOfSpeech) {
    eosPosition = 0;
    load();
    // A short text: the end of speech at step 0, then framesAfterEos + 2 frames in all.
    const auto tail = Synth::normalizeText("Hi there.", false, PocketTtsLanguage::english).framesAfterEos + 2;
    const auto outcome = speak("Hi there.");
    EXPECT_EQ(outcome.error, "no error");
    EXPECT_EQ(static_cast<int>(outcome.frames.size()), tail);
}

TEST_F(PocketTtsStreamingTest, RunningOutOfFramesIsReportedNotSilentlyTruncated) {
    load();  // the flow-LM never ends its speech
    const std::string text = "Hi there.";
    const auto outcome = speak(text);
    EXPECT_EQ(static_cast<int>(outcome.frames.size()), Synth::estimateMaxFrames(text));
    EXPECT_EQ(outcome.error,
              "Processing failed: PocketTTS generation reached the frame limit of chunk 1/1 before the end "
              "of speech");

    // A voice that leaves little cache room: the cache sets the budget.
    const auto full = speak(text, 490);
    const std::string prefix =
        "Processing failed: PocketTTS generation exhausted the KV cache before completing the text: "
        "conditioning ended at position ";
    ASSERT_EQ(full.error.rfind(prefix, 0), 0u) << full.error;
    const int position = std::stoi(full.error.substr(prefix.size()));
    EXPECT_EQ(full.error.substr(full.error.size() - 14), ", capacity 512");
    EXPECT_EQ(static_cast<int>(full.frames.size()), 512 - position);
}

TEST_F(PocketTtsStreamingTest, DroppingTheStreamStopsGeneration) {
    mimiDelay = std::chrono::milliseconds(20);
    load();
    const std::string text = "A long sentence with many words so that the frame budget is large enough here.";
    std::optional<Frame> first;
    {
        auto stream = Synth::withModelStore(store, [&] {
            return Synth::synthesizeStreamingVoiceData(text, voice(4), 0.7f, 1, 50,
                                                       PocketTtsLanguage::english);
        });
        first = stream.next();
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->frameIndex, 0);
    // Generation stops before its next step: the count of decoded frames settles far below the budget.
    // It is read until it stays put for half a second, since a loaded machine may hold the worker back
    // between its steps for longer than any fixed wait.
    int settled = mimiCalls->load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int now = mimiCalls->load();
        if (now == settled) break;
        settled = now;
    }
    EXPECT_LT(settled, 10);
}

TEST_F(PocketTtsStreamingTest, SetupFailuresAreThrown) {
    EXPECT_EQ(quillet::test::processingFailure([&] {
                  Synth::synthesizeStreamingVoiceData("Hi.", voice(4), 0.7f, 1, 50,
                                                      PocketTtsLanguage::english);
              }),
              "PocketTtsSynthesizer requires a model store context.");
    store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, temp.path(),
                                                  PocketTtsPrecision::fp16, Placement::gpu,
                                                  PocketTtsComputeUnits{}, loader(6));
    try {
        Synth::withModelStore(store, [&] {
            return Synth::synthesizeStreamingVoiceData("Hi.", voice(4), 0.7f, 1, 50,
                                                       PocketTtsLanguage::english);
        });
        FAIL() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.message(), "PocketTTS constants not loaded");
    }
    // A voice id goes through the store, which has no pack yet.
    try {
        Synth::withModelStore(store, [&] {
            return Synth::synthesizeStreaming("Hi.", "alba", 0.7f, 1, 50, PocketTtsLanguage::english);
        });
        FAIL() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.message(), "PocketTTS repository not loaded");
    }
}

TEST_F(PocketTtsStreamingTest, OneShotJoinsTheFramesIntoAWav) {
    eosPosition = 0;
    load();
    const std::string text = "The first sentence is here. And a second one follows it.";
    const auto frames = speak(text, 4, 3, 8).frames;
    const auto result = Synth::withModelStore(store, [&] {
        return Synth::synthesizeVoiceData(text, voice(4), 0.7f, 3, false, 8, PocketTtsLanguage::english);
    });
    ASSERT_EQ(result.frameCount, static_cast<int>(frames.size()));
    ASSERT_EQ(result.samples.size(), frames.size() * 1920);
    // Plain concatenation: the last frame's samples end the array.
    EXPECT_TRUE(
        std::equal(frames.back().samples.begin(), frames.back().samples.end(), result.samples.end() - 1920));
    EXPECT_FALSE(result.eosStep.has_value());
    // A 44-byte header, then one 16-bit sample each, peak-normalised.
    ASSERT_EQ(result.audio.size(), 44 + 2 * result.samples.size());
    EXPECT_EQ(std::string(result.audio.begin(), result.audio.begin() + 4), "RIFF");
    float peak = 0;
    for (const float v : result.samples) peak = std::max(peak, std::abs(v));
    const auto sampleAt = [&](size_t i) {
        return static_cast<int16_t>(result.audio[44 + 2 * i] | (result.audio[45 + 2 * i] << 8));
    };
    EXPECT_EQ(sampleAt(100),
              static_cast<int16_t>(std::clamp(result.samples[100] / peak, -1.0f, 1.0f) * 32767));

    const auto deEssed = Synth::withModelStore(store, [&] {
        return Synth::synthesizeVoiceData(text, voice(4), 0.7f, 3, true, 8, PocketTtsLanguage::english);
    });
    ASSERT_EQ(deEssed.samples.size(), result.samples.size());
    EXPECT_NE(deEssed.samples, result.samples);
}

TEST_F(PocketTtsStreamingTest, OneShotCancelledIsAnErrorNotAShortWav) {
    mimiDelay = std::chrono::milliseconds(20);
    load();
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    EXPECT_THROW(Synth::withModelStore(store,
                                       [&] {
                                           return Synth::synthesizeVoiceData(
                                               "A long sentence with many words so that the budget is large.",
                                               voice(4), 0.7f, 1, false, 50, PocketTtsLanguage::english,
                                               stop.get_token());
                                       }),
                 CancellationError);
    canceller.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int settled = mimiCalls->load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(mimiCalls->load(), settled);
}

class PocketTtsSessionTest : public PocketTtsStreamingTest {
  protected:
    std::shared_ptr<PocketTtsSession> session(int promptLength = 4, std::optional<uint64_t> seed = 5) {
        return Synth::withModelStore(store, [&] {
            return Synth::makeSession(voice(promptLength), 0.7f, seed, PocketTtsLanguage::english);
        });
    }
};

TEST_F(PocketTtsSessionTest, EachEnqueueIsAnUtteranceAndTheAudioRunsOn) {
    eosPosition = 0;
    load();
    const auto first = session();
    first->enqueue(" \n\t ");
    first->enqueue("Hi there.");
    first->enqueue("Hello again.");
    first->finish();
    first->enqueue("Never spoken.");
    const auto outcome = drain(first->frames());
    ASSERT_EQ(outcome.error, "no error");
    const int tail = Synth::normalizeText("Hi there.", false, PocketTtsLanguage::english).framesAfterEos + 2;
    ASSERT_EQ(static_cast<int>(outcome.frames.size()), 2 * tail);
    for (size_t i = 0; i < outcome.frames.size(); ++i) {
        const auto& frame = outcome.frames[i];
        EXPECT_EQ(frame.utteranceIndex, static_cast<int>(i) / tail);
        EXPECT_EQ(frame.chunkIndex, 0);
        EXPECT_EQ(frame.chunkCount, 1);
        EXPECT_EQ(frame.frameIndex, static_cast<int>(i) % tail);
    }

    // The second utterance continues the Mimi state and the noise: it differs from the same text spoken
    // first by a fresh session of the same seed.
    const auto second = session();
    second->enqueue("Hello again.");
    second->finish();
    const auto fresh = drain(second->frames());
    ASSERT_EQ(fresh.frames.size(), static_cast<size_t>(tail));
    EXPECT_NE(fresh.frames.front().samples, outcome.frames[static_cast<size_t>(tail)].samples);
}

// Each call writes its new cache into arrays the run keeps, not into new ones: a cache is megabytes, and a
// new one per step costs an allocation and its page faults at every step (or, held, memory per step).
TEST_F(PocketTtsSessionTest, ModelCallsWriteTheCacheIntoTwoReusedArrays) {
    eosPosition = 0;
    cacheWitness = std::make_shared<quillet::test::pocket_fake::Calls>();
    cacheWitness->keepsCaches = true;
    load();
    // A stream of several chunks, each conditioned and stepped anew.
    const auto outcome = speak("Hi there. Hello again.", 4, 7, 8);
    ASSERT_EQ(outcome.error, "no error");
    ASSERT_GE(outcome.frames.front().chunkCount, 2);
    EXPECT_GT(cacheWitness->count(), 6u);
    EXPECT_EQ(cacheWitness->cacheCount(), 2u);

    // A session conditions its voice once; its utterances then take no more arrays however many they are.
    const auto arraysAfter = [&](int utterances) {
        cacheWitness->caches.clear();
        const auto live = session();
        for (int i = 0; i < utterances; ++i) live->enqueue("Hi there.");
        live->finish();
        EXPECT_EQ(drain(live->frames()).error, "no error");
        return cacheWitness->cacheCount();
    };
    EXPECT_EQ(arraysAfter(2), arraysAfter(1));
}

TEST_F(PocketTtsSessionTest, CancelStopsAtTheNextStepAndEndsTheFramesQuietly) {
    mimiDelay = std::chrono::milliseconds(20);
    load();
    const auto live = session();
    live->enqueue("A long sentence with many words so that the frame budget is large enough here.");
    live->enqueue("And another one that is never reached.");
    ASSERT_TRUE(live->frames().next().has_value());
    live->cancel();
    const int settled = mimiCalls->load();
    const auto rest = drain(live->frames());
    EXPECT_EQ(rest.error, "no error");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(mimiCalls->load(), settled);
    for (const auto& frame : rest.frames) EXPECT_EQ(frame.utteranceIndex, 0);
}

TEST_F(PocketTtsSessionTest, TruncatedSpeechAndBadVoicesAreErrors) {
    load();  // no end of speech: the estimate cuts the first utterance
    const auto live = session();
    live->enqueue("Hi there.");
    live->enqueue("Never reached.");
    const auto outcome = drain(live->frames());
    EXPECT_EQ(static_cast<int>(outcome.frames.size()), Synth::estimateMaxFrames("Hi there."));
    EXPECT_EQ(outcome.error,
              "Processing failed: PocketTTS generation reached the frame limit of chunk 1/1 of utterance 0 "
              "before the end of speech");

    // A voice that leaves no room for text, and one too short for its prompt length.
    EXPECT_ANY_THROW(session(511));
    EXPECT_ANY_THROW(Synth::withModelStore(store, [&] {
        return Synth::makeSession(PocketTtsVoiceData(std::vector<float>(1024), 3, std::nullopt), 0.7f, 1,
                                  PocketTtsLanguage::english);
    }));
    EXPECT_EQ(quillet::test::processingFailure(
                  [&] { Synth::makeSession(voice(2), 0.7f, 1, PocketTtsLanguage::english); }),
              "PocketTtsSynthesizer requires a model store context.");
}

// A voice file's cache offset is taken as it stands: one beyond the cache must not wrap into range.
TEST_F(PocketTtsSessionTest, AStatefulSessionRefusesAVoiceOffsetBeyondTheCache) {
    load(Placement::aneState);
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 1;
    for (int layer = 0; layer < 6; ++layer)
        snapshot.layers.push_back({std::vector<float>(2 * 1024, 0.0f), (int64_t{1} << 32) + 5});
    const PocketTtsVoiceData wrapped({}, 0, snapshot);
    EXPECT_NE(quillet::test::processingFailure([&] {
                  Synth::withModelStore(store, [&] {
                      return Synth::makeSession(wrapped, 0.7f, 1, PocketTtsLanguage::english);
                  });
              }),
              "no error");
}

TEST_F(PocketTtsSessionTest, StatefulSessionsSpeakThroughTheEngine) {
    eosPosition = 0;
    load(Placement::aneState);
    const auto cloned = session(4, 3);
    cloned->enqueue("Hi there.");
    cloned->enqueue("Hello again.");
    cloned->finish();
    const auto outcome = drain(cloned->frames());
    ASSERT_EQ(outcome.error, "no error");
    const int tail = Synth::normalizeText("Hi there.", false, PocketTtsLanguage::english).framesAfterEos + 2;
    ASSERT_EQ(static_cast<int>(outcome.frames.size()), 2 * tail);
    for (size_t i = 0; i < outcome.frames.size(); ++i) {
        EXPECT_EQ(outcome.frames[i].utteranceIndex, static_cast<int>(i) / tail);
        EXPECT_EQ(outcome.frames[i].frameIndex, static_cast<int>(i) % tail);
    }

    // A stream on this placement is one utterance of such a session.
    const auto streamed = speak("Hi there.", 4, 3);
    EXPECT_EQ(streamed.error, "no error");
    ASSERT_EQ(static_cast<int>(streamed.frames.size()), tail);
    EXPECT_EQ(streamed.frames.front().utteranceIndex, 0);

    // Without an end of speech, the cache sets the budget for a voice that fills it.
    eosPosition = 1 << 30;
    load(Placement::aneState);
    const auto full = session(490, 3);
    full->enqueue("Hi there.");
    full->finish();
    const auto exhausted = drain(full->frames());
    const std::string prefix =
        "Processing failed: PocketTTS generation exhausted the KV cache before completing the text: "
        "conditioning ended at position ";
    ASSERT_EQ(exhausted.error.rfind(prefix, 0), 0u) << exhausted.error;
    EXPECT_EQ(static_cast<int>(exhausted.frames.size()),
              512 - std::stoi(exhausted.error.substr(prefix.size())));
}

// Callers often run on the shared pool themselves (task groups do): a synthesis that needed a free
// worker of that pool to make progress would wait for ever once every worker is such a caller.
TEST_F(PocketTtsStreamingTest, SynthesisFromEveryWorkerOfTheSharedPoolCompletes) {
    eosPosition = 0;
    for (const auto placement : {Placement::gpu, Placement::aneState}) {
        load(placement);
        auto& pool = ThreadPool::shared();
        const size_t callers = pool.threadCount();
        std::mutex mutex;
        std::condition_variable done;
        size_t finished = 0, succeeded = 0;
        const auto shared = store;
        for (size_t i = 0; i < callers; ++i)
            pool.post([&, shared] {
                bool ok = false;
                try {
                    ok = Synth::withModelStore(shared, [&] {
                             return Synth::synthesizeVoiceData("Hi there.", voice(4), 0.7f, 3, false, 8,
                                                               PocketTtsLanguage::english);
                         }).frameCount > 0;
                } catch (...) {
                }
                std::lock_guard lock(mutex);
                ++finished;
                succeeded += ok ? 1 : 0;
                done.notify_all();
            });
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(120), [&] { return finished == callers; })) {
            ADD_FAILURE() << "synthesis on the shared pool deadlocked (" << finished << "/" << callers << ")";
            std::fflush(nullptr);
            std::_Exit(1);  // the stuck workers hold this fixture: no orderly teardown is possible
        }
        EXPECT_EQ(succeeded, callers);
    }
}

TEST_F(PocketTtsStreamingTest, ManagerGatesThenSpeaksThroughItsStore) {
    eosPosition = 0;
    const fs::path root =
        writePack(PocketTtsLanguage::english,
                  ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, Placement::gpu));
    auto alba = quillet::test::PocketTtsPackFixture::voice({0, 1, 2, 3, 4, 5}, {}, 3, 0);
    for (int layer = 0; layer < 6; ++layer)
        alba.addI64("transformer.layers." + std::to_string(layer) + ".self_attn/offset", {1}, {3});
    writeFile(root / "constants_bin/alba.safetensors", alba.build());
    PocketTtsManager manager("alba", PocketTtsLanguage::english, temp.path(), PocketTtsPrecision::fp16,
                             Placement::gpu, {}, loader(6));
    const fs::path output = temp / "out.wav";
    std::ofstream(output) << "old take";
    const auto notInitialized = [&](const std::function<void()>& work) {
        try {
            work();
        } catch (const PocketTTSError& error) {
            return error.kind() == PocketTTSError::Kind::modelNotFound &&
                   error.message() == "PocketTTS model not initialized";
        }
        return false;
    };
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_TRUE(notInitialized([&] { manager.synthesize("Hi."); }));
    EXPECT_TRUE(notInitialized([&] { manager.synthesizeStreaming("Hi."); }));
    EXPECT_TRUE(notInitialized([&] { manager.makeSession(); }));
    EXPECT_TRUE(notInitialized([&] { manager.cloneVoice(std::vector<float>(48000)); }));
    // A refused or failed call leaves the old file in place.
    EXPECT_TRUE(notInitialized([&] { manager.synthesizeToFile("Hi.", output); }));
    EXPECT_EQ(fs::file_size(output), 8u);
    EXPECT_TRUE(loadedNames().empty());

    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    manager.synthesizeToFile("Hi there.", output);
    std::ifstream wav(output, std::ios::binary);
    std::string header(4, '\0');
    wav.read(header.data(), 4);
    EXPECT_EQ(header, "RIFF");
    EXPECT_GT(fs::file_size(output), 44u);
    const auto detailed = manager.synthesizeDetailed("Hi there.");
    EXPECT_GT(detailed.frameCount, 0);

    const auto session = manager.makeSession(std::nullopt, 0.7f, 9);
    session->enqueue("Hi there.");
    session->finish();
    EXPECT_EQ(drain(session->frames()).error, "no error");

    manager.setDefaultVoice("nobody");
    EXPECT_ANY_THROW(manager.synthesize("Hi."));
    manager.cleanup();
    EXPECT_TRUE(notInitialized([&] { manager.synthesize("Hi.", std::string("alba")); }));
    const size_t loaded = loadedNames().size();
    manager.initialize();
    EXPECT_EQ(loadedNames().size(), loaded);
    EXPECT_FALSE(manager.synthesize("Hi.", std::string("alba")).empty());
}

// Speech that ended is a finished sentence even when the frame limit cuts the frames after its end.
TEST_F(PocketTtsSessionTest, AnEndedSpeechWhoseTailIsCutIsNoError) {
    const std::string text = "Hi.";
    const int budget = Synth::estimateMaxFrames(text);
    const int tail = Synth::normalizeText(text, false, PocketTtsLanguage::english).framesAfterEos + 2;
    ASSERT_GT(tail, 2);
    // Where the flow-LM starts for this text and voice, read off a run whose speech ends well inside.
    eosPosition = 40;
    load();
    const auto calibration = speak(text);
    ASSERT_EQ(calibration.error, "no error");
    ASSERT_LT(static_cast<int>(calibration.frames.size()), budget);
    const int start = eosPosition - (static_cast<int>(calibration.frames.size()) - tail);
    eosPosition = start + budget - 2;  // two frames before the limit: its tail cannot all fit
    load();
    const auto streamed = speak(text);
    EXPECT_EQ(streamed.error, "no error");
    EXPECT_EQ(static_cast<int>(streamed.frames.size()), budget);

    const auto live = session();
    live->enqueue(text);
    live->finish();
    const auto spoken = drain(live->frames());
    EXPECT_EQ(spoken.error, "no error");
    EXPECT_EQ(static_cast<int>(spoken.frames.size()), budget);
}

// A voice that nearly fills the cache lets the cache set the budget. Speech whose end and tail fit in the
// room left ends normally; an end of speech whose tail the cache cuts, at the cache's last step or one
// past it (never seen), means the cache ran out before the text was done. Both the stream road and the
// stateful session road decide it.
TEST_F(PocketTtsSessionTest, AnEndOfSpeechWhoseTailTheCacheCutsExhaustsIt) {
    const std::string text = "Hi there.";
    const int tail = Synth::normalizeText(text, false, PocketTtsLanguage::english).framesAfterEos + 2;
    const std::string prefix =
        "Processing failed: PocketTTS generation exhausted the KV cache before completing the text: "
        "conditioning ended at position ";
    for (const Placement placement : {Placement::gpu, Placement::aneState}) {
        const auto run = [&] {
            load(placement);
            if (placement == Placement::gpu) return speak(text, 490);
            const auto live = session(490, 3);
            live->enqueue(text);
            live->finish();
            return drain(live->frames());
        };
        // Where the conditioning ends, read off a run whose speech never ends.
        eosPosition = 1 << 30;
        const auto calibration = run();
        ASSERT_EQ(calibration.error.rfind(prefix, 0), 0u) << calibration.error;
        const int start = std::stoi(calibration.error.substr(prefix.size()));
        const int room = 512 - start;
        ASSERT_GT(room, tail + 1);
        ASSERT_LT(room, Synth::estimateMaxFrames(text));
        struct Case {
            int eosStep;
            bool exhausted;
        };
        for (const Case c : {Case{room - tail, false}, Case{room - tail + 1, true}, Case{room - 1, true},
                             Case{room, true}}) {
            eosPosition = start + c.eosStep;
            const auto outcome = run();
            const std::string where = std::string(placement == Placement::gpu ? "stream" : "state session") +
                                      ", end of speech at step " + std::to_string(c.eosStep) + " of " +
                                      std::to_string(room);
            // The text's first chunk meets the cache; a later one starts from its own conditioning.
            const auto first = std::count_if(outcome.frames.begin(), outcome.frames.end(),
                                             [](const Frame& frame) { return frame.chunkIndex == 0; });
            EXPECT_EQ(static_cast<int>(first), room) << where;
            if (c.exhausted) {
                EXPECT_EQ(outcome.error, calibration.error) << where;
                EXPECT_EQ(static_cast<int>(outcome.frames.size()), room)
                    << where << ": nothing after the failure";
            } else {
                EXPECT_EQ(outcome.error, "no error") << where;
            }
        }
    }
}

// A session on a store that never loaded names the constants, which it reads before the models.
TEST_F(PocketTtsSessionTest, ASessionOnAnUnloadedStoreNamesTheConstants) {
    store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, temp.path(),
                                                  PocketTtsPrecision::fp16, Placement::gpu,
                                                  PocketTtsComputeUnits{}, loader(6));
    try {
        session();
        ADD_FAILURE() << "a session on an unloaded store";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.message(), "PocketTTS constants not loaded");
    }
}

}  // namespace
}  // namespace vocalith
