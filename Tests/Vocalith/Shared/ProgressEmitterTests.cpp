/*
 * Checks the ProgressEmitter session lifecycle. ensureSession opens a stream or returns the open
 * one, and the stream starts at 0. Reports made without a session are dropped, and reported values
 * are clamped into 0 to 1. finishSession ends the stream with 1, while failSession ends it with
 * the error. Finishing or failing an idle emitter does nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "Vocalith/Shared/ProgressEmitter.hpp"

using vocalith::ProgressEmitter;

namespace {

// The loop ends only once the stream is finished or failed, so every session must be closed before
// draining.
std::vector<double> drain(ProgressEmitter::Stream& stream) {
    std::vector<double> values;
    for (double value : stream) values.push_back(value);
    return values;
}

}  // namespace

TEST(ProgressEmitter, ASessionRunsFromZeroToOneWithClampedReports) {
    ProgressEmitter emitter;
    emitter.report(0.5);  // no session yet: nothing sent, nothing opened
    EXPECT_FALSE(emitter.isActive());
    auto stream = emitter.ensureSession();
    EXPECT_EQ(emitter.ensureSession(), stream);
    for (double p : {-0.5, 0.25, 7.0, std::nan("")}) emitter.report(p);
    emitter.finishSession();
    emitter.finishSession();
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.0, 0.25, 1.0, 1.0}));
    EXPECT_FALSE(emitter.isActive());
}

TEST(ProgressEmitter, FailureEndsTheStreamWithTheErrorAndANewSessionStartsAfresh) {
    ProgressEmitter emitter;
    auto first = emitter.ensureSession();
    emitter.report(0.3);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("decoder died")));
    // Values sent before the failure are still delivered, and only then does next() rethrow the
    // stored error.
    EXPECT_EQ(first->next(), 0.0);
    EXPECT_EQ(first->next(), 0.3);
    EXPECT_THROW(first->next(), std::runtime_error);

    emitter.failSession(std::make_exception_ptr(std::runtime_error("ignored")));  // idle: nothing visible
    auto second = emitter.ensureSession();
    EXPECT_NE(second, first);
    emitter.finishSession();
    EXPECT_EQ(drain(*second), (std::vector<double>{0.0, 1.0}));
}
