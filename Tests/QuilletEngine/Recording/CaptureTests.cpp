/*
 * Exercises the recording front end: the ring that carries sample blocks between threads, the
 * choice of default microphone, and the capture of a microphone and of played audio. The ring and
 * the device choice run on plain data. The other tests start a private sound server through
 * test::PulseDaemon and skip themselves when it cannot run. They drive it with pactl, sine sources
 * and WAV files played under an application ID. Waits poll with short sleeps for a bounded number
 * of rounds, so a broken capture fails after about a minute instead of hanging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numeric>
#include <thread>

#include "QuilletEngine/MicCapture.hpp"
#include "QuilletEngine/ProcessTap.hpp"
#include "QuilletEngine/SampleRing.hpp"
#include "Support/Pulse/PulseDaemon.hpp"
#include "Support/WavFile.hpp"

namespace quillet {
namespace {

TEST(SampleRing, BlocksComeOutWholeAndInOrderAcrossTheWrap) {
    // Room for 10 samples and 3 block headers; a push that does not fit is refused rather than
    // overwriting.
    SampleRing ring(10, 3);
    SampleRing::Block block;
    EXPECT_FALSE(ring.pop(block));
    const std::vector<float> a = {1, 2, 3, 4, 5, 6}, b = {7, 8, 9}, c = {10, 11, 12, 13};
    EXPECT_TRUE(ring.push(a, 2, 48000, 1.5, 0.5f));
    EXPECT_TRUE(ring.push(b, 1, 16000, 2.5));
    EXPECT_FALSE(ring.push(c, 1, 16000, 3.5));  // 4 more samples do not fit in 10
    // dropped counts refused pushes, so the one four-sample block adds 1.
    EXPECT_EQ(ring.dropped(), 1u);
    ASSERT_TRUE(ring.pop(block));
    EXPECT_EQ(block.samples, a);
    EXPECT_EQ(block.channels, 2);
    EXPECT_EQ(block.rate, 48000);
    EXPECT_EQ(block.hostTime, 1.5);
    EXPECT_EQ(block.peak, 0.5f);
    EXPECT_TRUE(ring.push(c, 1, 16000, 3.5));  // wraps around the end
    ASSERT_TRUE(ring.pop(block));
    EXPECT_EQ(block.samples, b);
    ASSERT_TRUE(ring.pop(block));
    EXPECT_EQ(block.samples, c);
    EXPECT_FALSE(ring.pop(block));
    // Block headers run out before samples do.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ring.push(std::vector<float>{1}, 1, 16000, 0));
    // Only 3 of the 10 sample slots are in use, yet a fourth block has no header left.
    EXPECT_FALSE(ring.push(std::vector<float>{1}, 1, 16000, 0));
}

TEST(SampleRing, OneProducerOneConsumerLoseNothingThatFits) {
    // 4096 samples hold about 110 blocks of 37, fewer than the 256 headers, so here the sample
    // space is what fills first.
    SampleRing ring(4096, 256);
    constexpr int blocks = 20000;
    std::thread producer([&] {
        std::vector<float> samples(37);
        for (int i = 0; i < blocks;) {
            std::iota(samples.begin(), samples.end(), static_cast<float>(i));
            // A refused push is retried after a yield, so the consumer must see all 20000 blocks.
            // Each block carries its index as hostTime and counts up from it, which shows any
            // lost, repeated or torn block.
            if (ring.push(samples, 1, 16000, i))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    SampleRing::Block block;
    int next = 0;
    while (next < blocks) {
        if (!ring.pop(block)) continue;
        ASSERT_EQ(block.hostTime, next);
        ASSERT_EQ(block.samples.size(), 37u);
        ASSERT_EQ(block.samples.front(), static_cast<float>(next));
        ASSERT_EQ(block.samples.back(), static_cast<float>(next + 36));
        ++next;
    }
    producer.join();
}

TEST(MicCapture, PreferredDefault) {
    using Device = MicCapture::Device;
    const Device builtIn{1, false, true, "alsa_input.pci", "Built-in Microphone"};
    const Device usb{2, false, false, "alsa_input.usb", "USB Microphone"};
    const Device monitor{3, true, false, "speakers.monitor", "Monitor of Speakers"};
    const Device unplugged{4, false, false, "alsa_input.dock", "Dock Microphone", false, false};
    const Device muted{5, false, false, "alsa_input.usb-2", "Muted USB Microphone", true, true};
    struct Case {
        std::string defaultSource;
        std::vector<Device> sources;
        bool lidClosed;
        std::optional<std::string> expected;
    };
    // With the lid open the default microphone is kept. With it closed, a connected, unsuspended
    // external microphone replaces a built-in default if there is one. A monitor default, an empty
    // name or a name not among the sources yields nothing.
    const std::vector<Case> cases = {
        {"alsa_input.pci", {builtIn, usb}, false, "alsa_input.pci"},
        {"alsa_input.pci", {monitor, builtIn, usb}, true, "alsa_input.usb"},  // lid closed: the external one
        {"alsa_input.pci", {builtIn, monitor}, true, "alsa_input.pci"},       // no other microphone
        // Lid closed: an external source must be connected and not suspended to be taken.
        {"alsa_input.pci", {builtIn, unplugged, muted, usb}, true, "alsa_input.usb"},
        {"alsa_input.pci", {builtIn, unplugged, muted}, true, "alsa_input.pci"},
        {"alsa_input.usb", {builtIn, usb}, true, "alsa_input.usb"},
        {"speakers.monitor", {monitor, builtIn}, false, std::nullopt},  // the speakers are no microphone
        {"", {builtIn}, false, std::nullopt},
        {"gone", {builtIn}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto chosen = MicCapture::preferredDefault(c.defaultSource, c.sources, c.lidClosed);
        // Only the chosen device's name is compared.
        EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.expected)
            << c.defaultSource << c.lidClosed;
    }
}

TEST(MicCapture, AMutedSourceCountsAsSuspendedAndAnIdleOneDoesNot) {
    test::PulseDaemon daemon;
    if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
    ASSERT_GE(daemon.sineSource("voice", 440, false), 0);
    platform::capture::SoundServer server("Quillet Test");
    // Reads the server's source list afresh on each call, so every check sees the state after the
    // preceding pactl command.
    const auto voice = [&] {
        for (const auto& device : server.sources()) {
            if (device.name == "voice") return device;
        }
        ADD_FAILURE() << "no source named voice";
        return MicCapture::Device{};
    };
    // Nobody records from it, so the server may have closed it; it is still there to be used.
    EXPECT_TRUE(voice().connected);
    EXPECT_FALSE(voice().suspended);
    ASSERT_TRUE(daemon.pactl({"set-source-mute", "voice", "1"}));
    EXPECT_TRUE(voice().suspended);
    EXPECT_TRUE(voice().connected);
}

TEST(ProcessTap, FailureTexts) {
    using Kind = ProcessTap::Failure::Kind;
    EXPECT_EQ(ProcessTap::Failure::processNotFound("us.zoom.xos").description(),
              R"(processNotFound(bundleID: "us.zoom.xos"))");
    // A quote and a backslash in the bundle ID come out escaped.
    EXPECT_EQ(ProcessTap::Failure::processNotFound("a\"b\\c").description(),
              R"(processNotFound(bundleID: "a\"b\\c"))");
    // Other kinds print their name and the status code in parentheses, negative codes with their
    // sign.
    EXPECT_EQ(ProcessTap::Failure::of(Kind::tapCreationFailed, -1).description(), "tapCreationFailed(-1)");
    EXPECT_EQ(ProcessTap::Failure::of(Kind::ioProcFailed, 1852797029).description(),
              "ioProcFailed(1852797029)");
}

TEST(ProcessTap, CapturesPlaybackAndStartsAgainAfterAFailure) {
    test::PulseDaemon daemon;
    if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
    test::TempDir dir("tap");
    std::vector<float> tone(16000 * 20);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(i * 0.05));
    test::writeWavFile(dir / "call.wav", 16000, 1, tone);
    daemon.play(dir / "call.wav", "org.example.call");

    ProcessTap tap;
    try {
        // An application that is not playing must throw processNotFound and leave the tap stopped.
        tap.start(std::string("org.example.absent"), {});
        ADD_FAILURE();
    } catch (const ProcessTap::Failure& failure) {
        EXPECT_EQ(failure.kind, ProcessTap::Failure::Kind::processNotFound);
    }
    EXPECT_FALSE(tap.running());

    std::mutex lock;
    float peak = 0;
    std::size_t samples = 0;
    int channels = 0;
    std::optional<std::uint32_t> found;
    // The player shows up at the server only after a while, so its process is looked up for up to
    // 60 s before it is tapped.
    for (int i = 0; i < 1200 && !(found = ProcessTap::processID("org.example.call")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(found);
    // The handler may run while the test thread reads the totals, hence the mutex around
    // everything it records.
    tap.start(std::string("org.example.call"), [&](const ProcessTap::Buffer& buffer) {
        std::lock_guard guard(lock);
        peak = std::max(peak, buffer.peak);
        samples += buffer.samples.size();
        channels = buffer.channels;
    });
    // Starting a tap that is already running must be ignored: the new target and handler are never
    // used.
    tap.start(std::nullopt,
              [](const ProcessTap::Buffer&) { ADD_FAILURE() << "a running tap took a new handler"; });
    for (int i = 0; i < 2400; ++i) {
        {
            std::lock_guard guard(lock);
            // Stops once 16000 samples have arrived, or after about 60 s.
            if (samples >= 16000) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    tap.stop();
    // A second stop must do nothing.
    tap.stop();
    std::lock_guard guard(lock);
    EXPECT_GE(samples, 16000u);
    EXPECT_GT(peak, 0.3f);
    // The mono file reaches the tap as two channels, and its 0.5 amplitude must show as a peak
    // above 0.3.
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(ProcessTap::defaultOutputDeviceUID(), "speakers");
}

TEST(ProcessTap, AllProcessesFollowsTheDefaultOutput) {
    // Everything played is tapped: also after the user moved the output to a headset.
    test::PulseDaemon daemon;
    if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
    test::TempDir dir("follow");
    test::writeWavFile(dir / "call.wav", 16000, 1, std::vector<float>(16000 * 20, 0.5f));
    std::atomic<float> peak{0};
    ProcessTap tap;
    // No application given: everything played is tapped.
    tap.start(std::nullopt,
              [&](const ProcessTap::Buffer& buffer) { peak = std::max(peak.load(), buffer.peak); });
    // The headset sink is added and made the default before anything plays, so the tone can reach
    // the tap only through the new default output.
    ASSERT_GE(daemon.load("module-null-sink", "sink_name=headset"), 0);
    ASSERT_TRUE(daemon.pactl({"set-default-sink", "headset"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    daemon.play(dir / "call.wav", "org.example.call");
    for (int i = 0; i < 3000 && peak < 0.4f; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tap.stop();
    EXPECT_GT(peak, 0.4f);
}

TEST(ProcessTap, OneApplicationIsFollowedToItsNextStream) {
    // A call application ends its playback stream and opens another (a new call, another output).
    test::PulseDaemon daemon;
    if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
    test::TempDir dir("next");
    test::writeWavFile(dir / "ring.wav", 16000, 1, std::vector<float>(16000 / 2, 0.1f));
    test::writeWavFile(dir / "call.wav", 16000, 1, std::vector<float>(16000 * 20, 0.5f));
    // The ring is short and quiet (0.1 for half a second), so a peak above 0.4 can only come from
    // the second stream, opened after the first has ended.
    const pid_t ring = daemon.play(dir / "ring.wav", "org.example.call");
    for (int i = 0; i < 100 && !ProcessTap::processID("org.example.call"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::atomic<float> peak{0};
    ProcessTap tap;
    tap.start(std::string("org.example.call"),
              [&](const ProcessTap::Buffer& buffer) { peak = std::max(peak.load(), buffer.peak); });
    daemon.waitPlayer(ring);
    daemon.play(dir / "call.wav", "org.example.call");
    for (int i = 0; i < 3000 && peak < 0.4f; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tap.stop();
    EXPECT_GT(peak, 0.4f);
}

TEST(Capture, BothSourcesComeBackWithARestartedSoundServer) {
    test::PulseDaemon daemon;
    if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
    ASSERT_GE(daemon.sineSource("voice", 440, true), 0);
    test::TempDir dir("restart");
    test::writeWavFile(dir / "call.wav", 16000, 1, std::vector<float>(16000 * 20, 0.5f));

    std::atomic<bool> restarted{false};
    std::atomic<std::size_t> micAfter{0};
    std::atomic<float> peakAfter{0};
    MicCapture mic;
    mic.start(std::nullopt, [&](const std::vector<float>& samples, double, double) {
        // Only what arrives once the restart is under way is counted.
        if (restarted) micAfter += samples.size();
    });
    ProcessTap tap;
    tap.start(std::nullopt, [&](const ProcessTap::Buffer& buffer) {
        if (restarted) peakAfter = std::max(peakAfter.load(), buffer.peak);
    });
    restarted = true;
    ASSERT_TRUE(daemon.restart());
    // Back without its microphone at first: capture resumes on what there is, then follows the default.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_GE(daemon.sineSource("voice", 440, true), 0);
    daemon.play(dir / "call.wav", "org.example.call");
    for (int i = 0; i < 3000 && (micAfter < 8000 || peakAfter < 0.4f); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    tap.stop();
    mic.stop();
    // Both sources must deliver again after the restart: 8000 microphone samples and a peak above
    // 0.4 from the newly played call.
    EXPECT_GE(micAfter, 8000u);
    EXPECT_GT(peakAfter, 0.4f);
}

TEST(Capture, AHandlerThatThrowsOnceDoesNotEndTheCapture) {
    test::PulseDaemon daemon;
    if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
    ASSERT_GE(daemon.sineSource("voice", 440, true), 0);
    test::TempDir dir("throwing");
    std::vector<float> tone(16000 * 20, 0.25f);
    test::writeWavFile(dir / "call.wav", 16000, 1, tone);
    daemon.play(dir / "call.wav", "org.example.call");

    std::atomic<int> micCalls{0}, systemCalls{0};
    const auto throwFirst = [](std::atomic<int>& calls) {
        // Post-increment makes only the first call throw, and calls counts that call too.
        if (calls++ == 0) throw std::runtime_error("the disk said no");
    };
    MicCapture mic;
    mic.start(std::nullopt, [&](const std::vector<float>&, double, double) { throwFirst(micCalls); });
    ProcessTap tap;
    tap.start(std::nullopt, [&](const ProcessTap::Buffer&) { throwFirst(systemCalls); });
    for (int i = 0; i < 3000 && (micCalls < 3 || systemCalls < 3); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    tap.stop();
    mic.stop();
    // Three calls each show that capture went on at least twice after the throw.
    EXPECT_GE(micCalls, 3);
    EXPECT_GE(systemCalls, 3);
}

}  // namespace
}  // namespace quillet
