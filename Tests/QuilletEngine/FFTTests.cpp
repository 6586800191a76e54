#include "QuilletEngine/FFT.hpp"

#include "QuilletEngine/EchoScene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <thread>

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

TEST(FFT, ShortInputsAreRejected) {
    FFT fft;
    EXPECT_THROW(fft.forward(std::vector<float>(511)), std::invalid_argument);
    EXPECT_THROW(fft.inverse(std::vector<float>(513)), std::invalid_argument);
}

}  // namespace
}  // namespace quillet
