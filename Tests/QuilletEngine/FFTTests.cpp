#include "QuilletEngine/FFT.hpp"

#include "QuilletEngine/EchoScene.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <latch>
#include <numbers>
#include <thread>

#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

namespace quillet {
namespace {

TEST(FFT, ForwardGivesTextbookBinsInSplitLayout) {
    const std::vector<float> x = test::whiteNoise(512, 11, 0.3);
    FFT fft;
    const std::vector<float> s = fft.forward(x);
    ASSERT_EQ(s.size(), 514u);
    for (int k : {0, 1, 37, 128, 255, 256}) {
        std::complex<double> expected = 0.0;
        for (int n = 0; n < 512; ++n) expected += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * std::numbers::pi * k * n / 512.0);
        EXPECT_NEAR(s[k], expected.real(), 2e-4) << "bin " << k;
        EXPECT_NEAR(s[257 + k], expected.imag(), 2e-4) << "bin " << k;
    }
    EXPECT_EQ(s[257], 0.0f);
    EXPECT_EQ(s[513], 0.0f);
}

TEST(FFT, InverseUndoesForwardAndZerosStayZero) {
    const std::vector<float> x = test::whiteNoise(512, 12, 0.5);
    FFT fft;
    const std::vector<float> back = fft.inverse(fft.forward(x));
    for (int n = 0; n < 512; ++n) EXPECT_NEAR(back[n], x[n], 1e-6f);

    const std::vector<float> zeros(512, 0.0f);
    for (float v : fft.forward(zeros)) EXPECT_EQ(v, 0.0f);
}

TEST(FFT, CopiesAndInstancesOnManyThreadsWorkIndependently) {
    const std::vector<float> x = test::whiteNoise(512, 13, 0.5);
    const std::vector<float> expected = FFT().forward(x);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            FFT own;
            FFT copy = own;
            for (int i = 0; i < 200; ++i) {
                if ((i % 2 ? own : copy).forward(x) != expected) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

// Threads that plan at once through both of the process's planner users: log-mel extractors of many
// sizes, each made and destroyed, and this class, whose shared transform is planned on first use while
// the extractors plan. True when every transform and every feature came out right.
bool planEverywhereAtOnce(const std::vector<float>& x, const std::vector<float>& reference, int seed) {
    constexpr int melThreads = 7;
    std::atomic<int> planning{0};
    std::atomic<bool> good{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < melThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2; ++i) {
                const int nFFT = 64 * (i + 1) + 2 * (seed * melThreads + t);
                ++planning;
                vocalith::AudioMelSpectrogram mel(16000, 8, nFFT, 64, nFFT, 0.0f, 1, 1e-6f,
                                                  vocalith::AudioMelSpectrogram::LogFloorMode::additive, true);
                for (float v : mel.computeFlatTransposed(x, 0).mel) {
                    if (!std::isfinite(v)) good = false;
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (planning.load() < melThreads) std::this_thread::yield();
        const std::vector<float> s = FFT().forward(x);
        for (int k = 0; k < 514; ++k) {
            if (std::abs(s[k] - reference[k]) > 2e-3f) good = false;
        }
    });
    for (auto& thread : threads) thread.join();
    return good;
}

// The engine's transform is planned once per process, so each round runs in a child process of its own
// in which either user may plan first.
TEST(FFT, PlansFromManyThreadsAtOnceWithTheLogMelExtractor) {
    const std::vector<float> x = test::whiteNoise(512, 14, 0.5);
    std::vector<float> reference(514);  // the textbook bins, computed without the planner
    for (int k = 0; k < 257; ++k) {
        std::complex<double> sum = 0.0;
        for (int n = 0; n < 512; ++n) sum += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * std::numbers::pi * k * n / 512.0);
        reference[k] = static_cast<float>(sum.real());
        reference[257 + k] = static_cast<float>(sum.imag());
    }
    for (int round = 0; round < 8; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) std::_Exit(planEverywhereAtOnce(x, reference, round) ? 0 : 1);
        // A planner damaged by two threads at once crashes, computes wrong values, or spins for ever.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
    }
}

TEST(FFT, ShortInputsAreRejected) {
    FFT fft;
    EXPECT_THROW(fft.forward(std::vector<float>(511)), std::invalid_argument);
    EXPECT_THROW(fft.inverse(std::vector<float>(513)), std::invalid_argument);
}

}  // namespace
}  // namespace quillet
