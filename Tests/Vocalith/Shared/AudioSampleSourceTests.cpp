/*
 * Checks two sample sources that copy a requested range into a caller's buffer.
 * ArrayAudioSampleSource reads from an in-memory vector. DiskBackedAudioSampleSource is built by
 * AudioSourceFactory, which converts a file and keeps the samples in a temporary file that has no
 * name in the temporary directory. The disk-backed source is compared with the converter's output
 * and with an array source over the same ranges, including out-of-range ones. Failures are checked
 * by the prefix of their description and by the temporary directory being unchanged afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <unordered_set>

#include "Platform/Audio/AudioFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"

using quillet::test::TempDir;
using namespace vocalith;
namespace fs = std::filesystem;
namespace fx = quillet::test::audio;

namespace {

// What a 12-float destination pre-filled with -7 holds after a copy.
std::vector<float> copied(const AudioSampleSource& source, int64_t offset, int64_t count) {
    // Slots still holding -7 afterwards are ones the copy did not write.
    std::vector<float> destination(12, -7.0f);
    source.copySamples(destination.data(), offset, count);
    return destination;
}

// Lists the file names in a folder, so the temporary directory can be compared before and after.
std::set<fs::path> namesIn(const fs::path& folder) {
    std::set<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

}  // namespace

TEST(ArrayAudioSampleSource, CopiesOnlyTheRangeThatExists) {
    const ArrayAudioSampleSource source({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(source.sampleCount(), 10);
    const std::vector<float> untouched(12, -7.0f);
    auto expect = [&](std::vector<float> head) {
        head.resize(12, -7.0f);
        return head;
    };
    // Offset 8 with count 5 asks for samples 8..12, but only 8 and 9 exist. Two values are written
    // and the rest keep -7.
    EXPECT_EQ(copied(source, 8, 5), expect({8, 9}));
    // A negative offset acts as zero with the count kept: samples 0..3 are written, not just the
    // one sample that the range -3..0 overlaps.
    EXPECT_EQ(copied(source, -3, 4), expect({0, 1, 2, 3}));
    // An offset at or past the end, a zero or negative count, or an empty source all write
    // nothing.
    EXPECT_EQ(copied(source, 10, 5), untouched);
    EXPECT_EQ(copied(source, 2, 0), untouched);
    EXPECT_EQ(copied(source, 2, -1), untouched);
    EXPECT_EQ(copied(ArrayAudioSampleSource({}), 0, 5), untouched);
}

TEST(DiskBackedAudioSampleSource, HoldsExactlyWhatTheConverterReturns) {
    TempDir dir;
    fx::makeSine(dir / "a.wav", 44100, 2, 3.0, "-c:a pcm_s16le");
    const auto expected = AudioConverter().resampleAudioFile(dir / "a.wav");
    // Snapshot of the temporary directory, so the test can show that building the source leaves no
    // named file.
    const auto before = namesIn(fs::temp_directory_path());
    std::optional<DiskBackedSourceResult> made =
        AudioSourceFactory().makeDiskBackedSource(dir / "a.wav", 16000);
    const DiskBackedAudioSampleSource& source = made->source;
    EXPECT_GE(made->loadDuration, 0.0);
    // The file has no name while it is read, so that nothing is left of it when the process is killed.
    EXPECT_EQ(namesIn(fs::temp_directory_path()), before);
    ASSERT_EQ(source.sampleCount(), static_cast<int64_t>(expected.size()));

    std::vector<float> all(expected.size());
    source.copySamples(all.data(), 0, source.sampleCount());
    EXPECT_EQ(all, expected);

    const ArrayAudioSampleSource array(expected);
    const int64_t n = source.sampleCount();
    // Each range is compared with the array source, so the disk source must clip at both ends
    // exactly as the array source does.
    for (auto [offset, count] : std::vector<std::pair<int64_t, int64_t>>{
             {n - 3, 5}, {-4, 6}, {n, 3}, {n + 10, 1}, {0, 0}, {5, -2}, {n - 12, 12}, {1000, 12}}) {
        EXPECT_EQ(copied(source, offset, count), copied(array, offset, count)) << offset << " " << count;
    }

    // A copy holds the samples after the original is gone.
    const DiskBackedAudioSampleSource copy = source;
    // Destroys the result that held the original source; the copy must still read its samples
    // afterwards.
    made.reset();
    EXPECT_EQ(copied(copy, 100, 12), copied(array, 100, 12));
}

TEST(DiskBackedAudioSampleSource, AnEmptyFileGivesAnEmptySource) {
    TempDir dir;
    const auto empty = AudioWAV::data({}, 16000, false);
    quillet::test::writeFile(dir / "empty.wav", std::string(empty.begin(), empty.end()));
    auto result = AudioSourceFactory().makeDiskBackedSource(dir / "empty.wav", 16000);
    EXPECT_EQ(result.source.sampleCount(), 0);
    EXPECT_EQ(copied(result.source, 0, 4), std::vector<float>(12, -7.0f));
}

TEST(DiskBackedAudioSampleSource, FailuresReportTheCauseAndLeaveNoTemporaryFile) {
    TempDir dir;
    quillet::test::writeFile(dir / "junk.m4a", std::string(3000, '\x13'));
    fx::makeSine(dir / "cut.mp3", 44100, 1, 3.0, "-c:a libmp3lame -b:a 64k");
    fs::resize_file(dir / "cut.mp3", fs::file_size(dir / "cut.mp3") / 2);
    fx::makeSine(dir / "ok.wav", 16000, 1, 0.2, "-c:a pcm_s16le");
    // A one-channel WAV at 1 Hz, which the factory rejects as an unsupported format.
    quillet::test::writeWavFile(dir / "slow.wav", 1, 1, std::vector<float>(64, 0.1f));

    struct Case {
        fs::path file;
        int rate;
        const char* prefix;
    };
    // Unreadable and missing files fail while the source is created, a truncated file fails while
    // reading, and a target rate of zero or a 1 Hz input is reported as an unsupported format.
    const Case cases[] = {
        {dir / "junk.m4a", 16000, "Processing failed: Streaming audio source creation failed: "},
        {dir / "missing.wav", 16000, "Processing failed: Streaming audio source creation failed: "},
        {dir / "cut.mp3", 16000, "Processing failed: Failed while reading audio: "},
        {dir / "ok.wav", 0, "Processing failed: Unsupported audio format "},
        {dir / "slow.wav", 16000, "Processing failed: Unsupported audio format <AudioFormat 1 ch, 1 Hz, "},
    };
    const auto before = namesIn(fs::temp_directory_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        try {
            // Silences standard error during the failing call.
            quillet::test::CaptureFd quiet(2);
            AudioSourceFactory().makeDiskBackedSource(c.file, c.rate);
            ADD_FAILURE() << "no error";
        } catch (const AudioSourceError& error) {
            // rfind with position 0 returns 0 only when the description starts with the prefix.
            EXPECT_EQ(error.description().rfind(c.prefix, 0), 0u) << error.description();
        }
        // Even after a failure, no file may be left behind in the temporary directory.
        EXPECT_EQ(namesIn(fs::temp_directory_path()), before);
    }
}

TEST(AudioSource, CasesAreDistinctKeys) {
    // The duplicate microphone collapses, leaving two distinct keys.
    std::unordered_set<AudioSource> keys{AudioSource::microphone, AudioSource::system,
                                         AudioSource::microphone};
    EXPECT_EQ(keys.size(), 2u);
}
