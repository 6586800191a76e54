/*
 * Checks how ConcurrentProgress and ProgressReporter turn byte and file counts into a fraction
 * scaled by the reporter's phase share. The tests also check that the fraction never goes back and
 * that the phase names the files done so far.
 */
#include <gtest/gtest.h>

#include "Vocalith/Shared/Download/ConcurrentProgress.hpp"
#include "Vocalith/Shared/Download/ProgressReporter.hpp"

using namespace vocalith;

namespace {

// Keeps each value the handler delivers, in order; the handler captures this, so the Recorder must
// outlive the reporters holding it.
struct Recorder {
    std::vector<DownloadProgress> values;
    DownloadProgressHandler handler() {
        return [this](const DownloadProgress& p) { values.push_back(p); };
    }
};

}  // namespace

TEST(ConcurrentProgress, SumsFilesAndNeverGoesBack) {
    Recorder recorder;
    ConcurrentProgress progress(ProgressReporter{recorder.handler(), 1.0}, 100, 2);
    auto file0 = progress.liveBytesCallback(0);
    auto file1 = progress.liveBytesCallback(1);
    file0(30, 60);
    file1(20, 40);
    // 30 + 20 of 100 expected bytes, times the 1.0 share, gives 0.5.
    EXPECT_DOUBLE_EQ(recorder.values.back().fractionCompleted, 0.5);
    EXPECT_EQ(recorder.values.back().phase, DownloadPhase::downloading(0, 2));
    file1(5, 40);  // a restart from zero
    // File 1 fell from 20 to 5, yet the fraction stays at 0.5 rather than dropping.
    EXPECT_DOUBLE_EQ(recorder.values.back().fractionCompleted, 0.5);
    // completeFile returns how many files are finished.
    EXPECT_EQ(progress.completeFile(0, 60), 1);
    EXPECT_DOUBLE_EQ(recorder.values.back().fractionCompleted, 0.65);  // 60 + 5 of 100
    EXPECT_EQ(recorder.values.back().phase, DownloadPhase::downloading(1, 2));
}

TEST(ConcurrentProgress, UnknownSizesCountFilesAndWeightCaps) {
    Recorder recorder;
    ConcurrentProgress byFiles(ProgressReporter{recorder.handler(), 0.5}, 0, 4);
    // With no expected total, live bytes give no fraction and nothing is reported.
    byFiles.liveBytesCallback(0)(10, -1);
    EXPECT_TRUE(recorder.values.empty());
    byFiles.completeFile(0, -5);
    // One of four files done, times the 0.5 share, gives 0.125.
    EXPECT_DOUBLE_EQ(recorder.values.back().fractionCompleted, 0.125);

    Recorder none;
    ConcurrentProgress noFiles(ProgressReporter{none.handler(), 0.5}, 10, 0);
    noFiles.completeFile(0, 0);
    // With zero files expected, a completion reports the whole 0.5 share.
    EXPECT_DOUBLE_EQ(none.values.back().fractionCompleted, 0.5);

    EXPECT_FALSE(ConcurrentProgress(ProgressReporter{}, 10, 1).liveBytesCallback(0));
}

TEST(ProgressReporter, ScalesIntoThePhaseShare) {
    Recorder recorder;
    ProgressReporter reporter{recorder.handler(), 0.5};
    auto callback = reporter.liveBytesCallback(100, 400, 1, 3);
    callback(100, -1);
    // (100 + 100) / 400 is 0.5, times the 0.5 share gives 0.25.
    EXPECT_DOUBLE_EQ(recorder.values.back().fractionCompleted, 0.25);
    EXPECT_EQ(recorder.values.back().phase, DownloadPhase::downloading(1, 3));
    callback(1000, -1);
    // (100 + 1000) / 400 passes 1, so the fraction is capped at the full share of 0.5.
    EXPECT_DOUBLE_EQ(recorder.values.back().fractionCompleted, 0.5);
    // A zero total reports nothing, so the recorder still holds only two values.
    reporter.liveBytesCallback(0, 0, 0, 1)(5, -1);
    EXPECT_EQ(recorder.values.size(), 2u);
    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 10, 0, 1));
}
