#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

#include "QuilletEngine/TrackWriter.hpp"
#include "Support/TempDir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

std::uint32_t u32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

std::vector<std::int16_t> samplesOf(const std::string& wav) {
    std::vector<std::int16_t> out((wav.size() - 44) / 2);
    std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
    return out;
}

std::vector<float> ramp(std::size_t n, std::size_t from = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((from + i) % 30000) / 32767.0f;
    return v;
}

std::vector<fs::path> writtenFiles(const fs::path& dir) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TrackWriter, HeaderIsTheExactCanonicalPcmHeader) {
    const auto h = TrackWriter::header(960000);
    const unsigned char expected[44] = {'R', 'I', 'F',  'F',  0x24, 0xA6, 0x0E, 0x00, 'W',  'A',  'V',
                                        'E', 'f', 'm',  't',  ' ',  16,   0,    0,    0,    1,    0,
                                        1,   0,   0x80, 0x3E, 0,    0,    0x00, 0x7D, 0,    0,    2,
                                        0,   16,  0,    'd',  'a',  't',  'a',  0x00, 0xA6, 0x0E, 0x00};
    EXPECT_EQ(std::memcmp(h.data(), expected, 44), 0);
}

TEST(TrackWriter, SampleConversion) {
    const std::vector<std::pair<float, std::int16_t>> cases = {
        {1.0f, 32767},     {2.0f, 32767},       {-1.0f, -32767},   {-5.0f, -32767},
        {0.5f, 16383},     {-0.5f, -16383},     {0.99999f, 32766}, {0.0f, 0},
        {INFINITY, 32767}, {-INFINITY, -32767}, {NAN, 0},  // a broken sample is silence, not a full-scale
                                                           // click
    };
    for (const auto& [x, stored] : cases) EXPECT_EQ(TrackWriter::pcm16(x), stored) << x;
}

TEST(TrackWriter, ChunksRotateEvery30SecondsAndJoinInOrder) {
    TempDir dir;
    TrackWriter writer("mic", dir.path());
    std::lock_guard guard(writer.lock());
    writer.writeLocked({});
    EXPECT_TRUE(fs::is_empty(dir.path())) << "an empty write creates no chunk";

    writer.writeLocked(ramp(480'000));
    EXPECT_EQ(writtenFiles(dir.path()), (std::vector<fs::path>{"mic-0001.wav"}));
    // The open chunk's header already describes what it holds: a reader, or a crash, finds a whole WAV file.
    const std::string open = readFile(dir / "mic-0001.wav");
    EXPECT_EQ(u32(open, 4), 36u + 960'000);
    EXPECT_EQ(u32(open, 40), 960'000u);

    writer.writeLocked(ramp(480'001, 480'000));  // closes chunk 1, fills chunk 2, opens chunk 3 with 1 sample
    EXPECT_EQ(writtenFiles(dir.path()),
              (std::vector<fs::path>{"mic-0001.wav", "mic-0002.wav", "mic-0003.wav"}));
    const std::string closed = readFile(dir / "mic-0001.wav");
    EXPECT_EQ(u32(closed, 4), 36u + 960'000);
    EXPECT_EQ(u32(closed, 40), 960'000u);
    EXPECT_EQ(writer.totalSamplesLocked(), 960'001);
    EXPECT_EQ(writer.chunkSamplesLocked(), 1);
    writer.lock().unlock();

    const fs::path finished = writer.finish();
    writer.lock().lock();
    EXPECT_EQ(finished, dir / "mic.wav");
    EXPECT_EQ(writtenFiles(dir.path()), std::vector<fs::path>{"mic.wav"});
    const std::string wav = readFile(finished);
    ASSERT_EQ(wav.size(), 44u + 960'001 * 2);
    const auto h = TrackWriter::header(960'001 * 2);
    EXPECT_EQ(wav.substr(0, 44), std::string(h.begin(), h.end()));
    const auto stored = samplesOf(wav);
    const auto expected = ramp(960'001);
    for (std::size_t i = 0; i < stored.size(); i += 997)
        ASSERT_EQ(stored[i], TrackWriter::pcm16(expected[i])) << i;
    EXPECT_EQ(stored.back(), TrackWriter::pcm16(expected.back()));
}

TEST(TrackWriter, SilentTrackFinishesAsAnEmptyWav) {
    TempDir dir;
    TrackWriter writer("system", dir.path());
    const fs::path finished = writer.finish();
    const auto h = TrackWriter::header(0);
    EXPECT_EQ(readFile(finished), std::string(h.begin(), h.end()));
    EXPECT_EQ(writtenFiles(dir.path()), std::vector<fs::path>{"system.wav"});
}

TEST(TrackWriter, MissingChunkFailsTheJoinAndKeepsTheOthers) {
    TempDir dir;
    TrackWriter writer("mic", dir.path());
    {
        std::lock_guard guard(writer.lock());
        writer.writeLocked(ramp(480'000));
        writer.writeLocked(ramp(10));
    }
    fs::remove(dir / "mic-0001.wav");
    EXPECT_THROW(writer.finish(), std::system_error);
    EXPECT_EQ(writtenFiles(dir.path()), std::vector<fs::path>{"mic-0002.wav"})
        << "no finished file, no chunk deleted";
}

TEST(TrackWriter, UncreatableChunkLosesOnlyItsSamplesAndIsReported) {
    TempDir base;
    const fs::path dir = base / "rec";
    fs::create_directory(dir);
    TrackWriter writer("mic", dir);
    std::unique_lock guard(writer.lock());
    writer.writeLocked(ramp(480'000));
    EXPECT_EQ(writer.takeFailureLocked(), std::nullopt);

    // The folder vanishes (a plain file stands in its place) just when chunk 2 is due.
    fs::rename(dir, base / "away");
    test::writeFile(dir, "not a folder");
    writer.writeLocked(ramp(500));
    fs::remove(dir);
    fs::rename(base / "away", dir);
    EXPECT_EQ(writer.totalSamplesLocked(), 480'500) << "lost samples still take their place on the clock";
    EXPECT_EQ(writer.lostSamplesLocked(), 500);
    const auto failure = writer.takeFailureLocked();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("mic-0002.wav"), std::string::npos) << *failure;
    EXPECT_EQ(writer.takeFailureLocked(), std::nullopt) << "reported once";

    // The folder is back, but the writer tries again only a second of audio after its failure; then
    // recording goes on in the chunk that failed. The join holds all that was stored, with silence
    // where samples were lost, so every sample keeps its place on the clock.
    writer.writeLocked(ramp(15'500));
    EXPECT_EQ(writer.lostSamplesLocked(), 16'000);
    writer.writeLocked(ramp(7, 7));
    EXPECT_EQ(writer.chunksLocked(), (std::vector<fs::path>{dir / "mic-0001.wav", dir / "mic-0002.wav"}));
    guard.unlock();
    const std::string wav = readFile(writer.finish());
    EXPECT_EQ(u32(wav, 4), 36u + (496'007) * 2);
    EXPECT_EQ(u32(wav, 40), 496'007u * 2);
    ASSERT_EQ(wav.size(), 44u + 496'007 * 2);
    const auto stored = samplesOf(wav);
    EXPECT_EQ(stored[479'999], TrackWriter::pcm16(ramp(480'000).back()));
    EXPECT_TRUE(std::all_of(stored.begin() + 480'000, stored.begin() + 496'000,
                            [](std::int16_t v) { return v == 0; }));
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(stored[496'000 + i], TrackWriter::pcm16(ramp(7, 7)[i])) << i;
    EXPECT_EQ(writtenFiles(dir), std::vector<fs::path>{"mic.wav"});
}

TEST(TrackWriter, FullDiskLeavesNoEmptyChunksAndIsRetriedOncePerSecondOfAudio) {
    struct Case {
        std::string name;
        bool headerFits;  // some file systems keep a tiny file in their metadata, so a full disk still takes
                          // it
    };
    for (const Case& c : {Case{"nothing fits", false}, Case{"only a header fits", true}}) {
        TempDir dir;
        bool full = true;
        int headerWrites = 0;
        TrackWriter writer("mic", dir.path(),
                           [&](int fd, const void* bytes, std::size_t size, off_t offset) -> ssize_t {
                               const bool header = offset == 0 && size == TrackWriter::headerSize;
                               if (header) ++headerWrites;
                               if (full && !(header && c.headerFits)) {
                                   errno = ENOSPC;
                                   return -1;
                               }
                               return ::pwrite(fd, bytes, size, offset);
                           });
        std::unique_lock guard(writer.lock());
        // Three seconds of capture in 10 ms buffers.
        for (int i = 0; i < 300; ++i) writer.writeLocked(ramp(160, 160 * i));
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.name << ": a chunk that took no sample is removed";
        EXPECT_TRUE(writer.chunksLocked().empty()) << c.name;
        EXPECT_EQ(headerWrites, 3) << c.name;
        EXPECT_EQ(writer.lostSamplesLocked(), 48'000) << c.name;
        EXPECT_EQ(writer.totalSamplesLocked(), 48'000)
            << c.name << ": lost samples still move the track's clock";
        const auto failure = writer.takeFailureLocked();
        ASSERT_TRUE(failure.has_value()) << c.name;
        EXPECT_NE(failure->find("No space left on device"), std::string::npos) << *failure;

        // Space again: the next try opens chunk 1, and what follows is stored.
        full = false;
        for (int i = 300; i < 400; ++i) writer.writeLocked(ramp(160, 160 * i));
        EXPECT_EQ(writer.chunksLocked(), std::vector<fs::path>{dir / "mic-0001.wav"}) << c.name;
        EXPECT_EQ(writer.totalSamplesLocked(), 64'000) << c.name;
        const std::int64_t lost = writer.lostSamplesLocked();
        EXPECT_LT(lost, 48'000 + 16'000) << c.name;
        guard.unlock();
        // The lost span is silence and the rest follows at its place: sample n of the track is sample n
        // of the capture.
        const auto stored = samplesOf(readFile(writer.finish()));
        ASSERT_EQ(stored.size(), 64'000u) << c.name;
        const auto lostEnd = stored.begin() + static_cast<std::ptrdiff_t>(lost);
        EXPECT_TRUE(std::all_of(stored.begin(), lostEnd, [](std::int16_t v) { return v == 0; })) << c.name;
        const auto capture = ramp(64'000);
        for (std::size_t i = static_cast<std::size_t>(lost); i < stored.size(); i += 101) {
            ASSERT_EQ(stored[i], TrackWriter::pcm16(capture[i])) << c.name << " " << i;
        }
    }
}

TEST(TrackWriter, ShortWriteStoresOnlyTheSamplesThatReachedTheChunk) {
    TempDir dir;
    TrackWriter writer("system", dir.path());
    std::unique_lock guard(writer.lock());
    // The disk fills up 1000 samples and one stray byte into the first chunk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit tight = old;
    tight.rlim_cur = 44 + 2000 + 1;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    writer.writeLocked(ramp(3000));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

    EXPECT_EQ(writer.totalSamplesLocked(), 3000);
    EXPECT_EQ(writer.lostSamplesLocked(), 2000);
    EXPECT_TRUE(writer.takeFailureLocked().has_value());
    const std::string chunk = readFile(dir / "system-0001.wav");
    EXPECT_EQ(chunk.size(), 44u + 2000) << "the stray byte is cut off";
    EXPECT_EQ(u32(chunk, 40), 2000u) << "the failed chunk is closed with its true size";

    // A second of audio passes before the next chunk is tried.
    writer.writeLocked(ramp(16'000, 3000));
    EXPECT_EQ(writer.chunkIndexLocked(), 1);
    writer.writeLocked(ramp(5, 19'000));
    EXPECT_EQ(writer.chunkIndexLocked(), 2);
    EXPECT_EQ(writer.lostSamplesLocked(), 18'000);
    EXPECT_EQ(writer.totalSamplesLocked(), 19'005);
    guard.unlock();
    const std::string wav = readFile(writer.finish());
    ASSERT_EQ(wav.size(), 44u + 19'005 * 2);
    EXPECT_EQ(u32(wav, 40), 19'005u * 2);
    const auto stored = samplesOf(wav);
    auto expected = ramp(1000);
    expected.resize(19'000, 0.0f);  // the 2000 samples the disk refused and the second after them
    const auto after = ramp(5, 19'000);
    expected.insert(expected.end(), after.begin(), after.end());
    for (std::size_t i = 0; i < stored.size(); ++i)
        ASSERT_EQ(stored[i], TrackWriter::pcm16(expected[i])) << i;
}

TEST(TrackWriter, ChunksOnDiskDescribeTheirSamplesAcrossALossAndTheJoinKeepsItsPlace) {
    TempDir dir;
    bool failing = false;
    bool firstDataWrite = true;
    TrackWriter writer(
        "mic", dir.path(), [&](int fd, const void* bytes, std::size_t size, off_t offset) -> ssize_t {
            if (!failing || size == TrackWriter::headerSize) return ::pwrite(fd, bytes, size, offset);
            if (offset < static_cast<off_t>(TrackWriter::headerSize)) {
                errno = EIO;  // the size fields after the samples fail too, for a reason of their own
                return -1;
            }
            if (firstDataWrite) {
                firstDataWrite = false;
                return ::pwrite(fd, bytes, 1001,
                                offset);  // 500 samples and a stray byte, then the disk is full
            }
            errno = ENOSPC;
            return -1;
        });
    std::unique_lock guard(writer.lock());
    failing = true;
    writer.writeLocked(ramp(1000));
    failing = false;
    const auto failure = writer.takeFailureLocked();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("No space left on device"), std::string::npos)
        << "the samples' own failure: " << *failure;

    writer.writeLocked(ramp(16'000, 1000));  // dropped until the next try
    writer.writeLocked(ramp(100, 17'000));   // stored in a fresh chunk
    // What a killed recording leaves: each chunk a whole WAV file of exactly what it holds.
    for (const auto& [name, samples] : {std::pair{"mic-0001.wav", 500u}, std::pair{"mic-0002.wav", 100u}}) {
        const std::string chunk = readFile(dir / name);
        EXPECT_EQ(chunk.size(), 44u + samples * 2) << name;
        EXPECT_EQ(u32(chunk, 4), 36u + samples * 2) << name;
        EXPECT_EQ(u32(chunk, 40), samples * 2) << name;
    }
    guard.unlock();

    const auto stored = samplesOf(readFile(writer.finish()));
    ASSERT_EQ(stored.size(), 17'100u);
    for (std::size_t i = 0; i < 500; ++i) ASSERT_EQ(stored[i], TrackWriter::pcm16(ramp(500)[i])) << i;
    EXPECT_TRUE(
        std::all_of(stored.begin() + 500, stored.begin() + 17'000, [](std::int16_t v) { return v == 0; }));
    for (std::size_t i = 0; i < 100; ++i)
        ASSERT_EQ(stored[17'000 + i], TrackWriter::pcm16(ramp(100, 17'000)[i])) << i;
}

// What a reader (or the next run, after a crash) finds in the folder's chunks: each a whole WAV file,
// never truncated (a strict reader refuses one whose header counts more than it holds), whose header
// leaves out at most the step that is landing. Empty when every chunk is so.
std::string chunkFaults(const fs::path& dir) {
    std::string faults;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') continue;  // no reader's
        const auto size = static_cast<std::uint64_t>(fs::file_size(entry.path()));
        std::ifstream in(entry.path(), std::ios::binary);
        std::string h(44, '\0');
        in.read(h.data(), 44);
        if (size < 44 || h.compare(0, 4, "RIFF") != 0 || h.compare(8, 8, "WAVEfmt ") != 0 ||
            h.compare(36, 4, "data") != 0) {
            faults += name + " is no WAV (" + std::to_string(size) + " bytes); ";
            continue;
        }
        const std::uint64_t data = u32(h, 40), present = size - 44;
        if (u32(h, 4) != data + 36) faults += name + ": its two sizes disagree; ";
        if (data > present)
            faults += name + " is truncated by " + std::to_string(data - present) + " bytes; ";
        if (present > data + TrackWriter::sizesLagLimit * 2 + 1)
            faults += name + ": the header trails far behind; ";
    }
    return faults;
}

TEST(TrackWriter, EveryChunkAReaderCanSeeIsAWholeWavFile) {
    TempDir dir;
    std::vector<std::string> faults;
    TrackWriter writer("mic", dir.path(),
                       [&](int fd, const void* bytes, std::size_t size, off_t offset) -> ssize_t {
                           // Between any two writes is a moment a reader may look, or the process may be
                           // killed.
                           if (auto seen = chunkFaults(dir.path()); !seen.empty()) faults.push_back(seen);
                           return ::pwrite(fd, bytes, size, offset);
                       });
    {
        std::lock_guard guard(writer.lock());
        writer.writeLocked(ramp(470'000));  // a long padding at once
        // 10 ms buffers, across a rotation
        for (int i = 0; i < 100; ++i) writer.writeLocked(ramp(160, 470'000 + 160 * i));
        writer.writeLocked(ramp(80'000, 486'000));
    }
    EXPECT_TRUE(chunkFaults(dir.path()).empty()) << chunkFaults(dir.path());
    EXPECT_TRUE(faults.empty()) << faults.size() << " moments, the first: " << faults.front();
    EXPECT_EQ(writtenFiles(dir.path()), (std::vector<fs::path>{"mic-0001.wav", "mic-0002.wav"}))
        << "no temporary file is left";
    const auto stored = samplesOf(readFile(writer.finish()));
    ASSERT_EQ(stored.size(), 566'000u);
    const auto expected = ramp(566'000);
    for (std::size_t i = 0; i < stored.size(); i += 7)
        ASSERT_EQ(stored[i], TrackWriter::pcm16(expected[i])) << i;
}

TEST(TrackWriter, AChunkWhoseHeaderTrailsItsSamplesJoinsWhole) {
    // The sizes cannot be moved (the chunk keeps the header it was made with), but the samples land.
    TempDir dir;
    bool made = false;
    TrackWriter writer(
        "system", dir.path(), [&](int fd, const void* bytes, std::size_t size, off_t offset) -> ssize_t {
            if (offset < static_cast<off_t>(TrackWriter::headerSize) && std::exchange(made, true)) {
                errno = EIO;
                return -1;
            }
            return ::pwrite(fd, bytes, size, offset);
        });
    {
        std::lock_guard guard(writer.lock());
        for (int i = 0; i < 50; ++i) writer.writeLocked(ramp(320, 320 * i));
        EXPECT_EQ(writer.lostSamplesLocked(), 0);
    }
    EXPECT_EQ(u32(readFile(dir / "system-0001.wav"), 40), 0u);
    const std::string wav = readFile(writer.finish());
    EXPECT_EQ(u32(wav, 40), 16'000u * 2);
    const auto stored = samplesOf(wav);
    ASSERT_EQ(stored.size(), 16'000u);
    const auto expected = ramp(16'000);
    for (std::size_t i = 0; i < stored.size(); ++i)
        ASSERT_EQ(stored[i], TrackWriter::pcm16(expected[i])) << i;
}

TEST(TrackWriter, TrackBeyondWhatOneWavCanDescribeFailsAndKeepsItsChunks) {
    TempDir dir;
    TrackWriter writer("mic", dir.path());
    {
        std::lock_guard guard(writer.lock());
        writer.writeLocked(ramp(480'000));
        writer.writeLocked(ramp(10));
    }
    // Two sparse chunks of 2.2 GB each stand for 37 hours of audio.
    for (const char* name : {"mic-0001.wav", "mic-0002.wav"}) fs::resize_file(dir / name, 2'200'000'000);
    EXPECT_THROW(writer.finish(), std::length_error);
    EXPECT_EQ(writtenFiles(dir.path()), (std::vector<fs::path>{"mic-0001.wav", "mic-0002.wav"}));
}

}  // namespace
}  // namespace quillet
