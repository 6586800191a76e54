// `mix` and `encode` end to end: WAV fixtures in, the engine run as a child process, the AAC output
// decoded back and compared with what should be in it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <thread>

#include "EngineProcess.hpp"
#include "Platform/Audio/AudioFixtures.hpp"
#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/TrackWriter.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runEngine;
using test::TempDir;
namespace fx = test::audio;

// asFloat is passed through. The NaN test sets it so that the file can hold NaN at all.
void writeMixWav(const fs::path& path, int rate, int channels, const std::vector<float>& interleaved,
                 bool asFloat = false) {
    test::writeWavFile(path, rate, channels, interleaved, asFloat);
}

// The length is rounded to the nearest sample, e.g. 1.5 s at 48000 Hz gives 72000 samples. The
// phase comes from the sample index over the rate, so the same tone built at another rate is that
// tone resampled, which is how expected mixes are made.
std::vector<float> sine(double hz, double seconds, int rate, float amplitude) {
    std::vector<float> v(static_cast<std::size_t>(std::llround(seconds * rate)));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
    return v;
}

// Interleaves L,R with both channels equal to the mono input.
std::vector<float> stereo(const std::vector<float>& mono) {
    std::vector<float> v;
    for (const float x : mono) v.insert(v.end(), {x, x});
    return v;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(to - from));
}

// Signal-to-error ratio in dB of `decoded` against `expected` over [from, to), at the best small lag
// (an encoder may shift the signal by a few samples).
double snrDb(const std::vector<float>& decoded, const std::vector<float>& expected, std::size_t from,
             std::size_t to) {
    // Each lag from -64 to 64 compares decoded[i+lag] with expected[i], skipping indices outside
    // decoded, and the best ratio wins. The error is floored at 1e-12 so an exact match stays
    // finite. An error energy of 1% of the signal's gives 20 dB.
    double best = -1e9;
    for (int lag = -64; lag <= 64; ++lag) {
        double signal = 0, error = 0;
        for (std::size_t i = from; i < to; ++i) {
            const auto j = static_cast<std::ptrdiff_t>(i) + lag;
            if (j < 0 || j >= static_cast<std::ptrdiff_t>(decoded.size())) continue;
            signal += double(expected[i]) * expected[i];
            error += std::pow(double(decoded[j]) - expected[i], 2);
        }
        best = std::max(best, 10 * std::log10(signal / std::max(error, 1e-12)));
    }
    return best;
}

// The byte count is read from disk after the run, so the expected line matches whatever size the
// engine actually wrote.
std::string mixLine(const fs::path& path, int durationMs) {
    return R"({"path":")" + path.string() + R"(","durationMs":)" + std::to_string(durationMs) +
           R"(,"bytes":)" + std::to_string(fs::file_size(path)) + "}\n";
}

TEST(Mix, TracksAlignAtTheStartAndTheShorterIsPaddedWithSilence) {
    TempDir dir;
    // The mic runs 1.5 s at 48 kHz in stereo and the system 3 s at 16 kHz in mono. The longer
    // track sets the output: 3000 ms, or 48000 samples at 16 kHz.
    const auto mic = sine(440, 1.5, 48000, 0.25f);
    const auto system = sine(1000, 3.0, 16000, 0.25f);
    writeMixWav(dir / "mic.wav", 48000, 2, stereo(mic));
    writeMixWav(dir / "system.wav", 16000, 1, system);
    // An existing file at the output name. The final count of 3 (mic, system, mix) shows it was
    // replaced in place.
    test::writeFile(dir / "mix.m4a", "an older mix");

    const auto run = runEngine({"mix", "--mic", "mic.wav", "--system", "system.wav", "--out", "mix.m4a"},
                               test::inFolder(dir.path()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, mixLine(dir / "mix.m4a", 3000)) << "one line, an absolute path";

    const auto decoded = Audio::monoSamples(dir / "mix.m4a");
    // The 1024-sample margin allows for the encoder's padding at either end.
    ASSERT_NEAR(double(decoded.size()), 48000.0, 1024.0);
    std::vector<float> expected(48000);
    const auto micAt16k = sine(440, 1.5, 16000, 0.25f);
    // Each track is scaled by 0.8. The mic ends at sample 24000 (1.5 s at 16 kHz) and adds nothing
    // after that.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = 0.8f * system[i] + (i < micAt16k.size() ? 0.8f * micAt16k[i] : 0.0f);
    }
    // The windows skip the first 100 ms (1600 samples) and keep clear of the 24000 boundary:
    // 1600–22400 holds both tracks and 25600–46400 the system alone.
    EXPECT_GT(snrDb(decoded, expected, 1600, 22400), 15.0) << "both tracks at 0.8";
    EXPECT_GT(snrDb(decoded, expected, 25600, 46400), 15.0) << "the system track alone at 0.8";
    // 0.8 × 0.25 / √2 ≈ 0.141.
    EXPECT_NEAR(rms(decoded, 25600, 46400), 0.8 * 0.25 / std::sqrt(2.0), 0.02);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 3) << "no temporary file left";
}

TEST(Mix, SumIsClampedAndAnEmptyTrackStillMixes) {
    TempDir dir;
    writeMixWav(dir / "loud.wav", 16000, 1, sine(500, 1.0, 16000, 1.0f));
    writeMixWav(dir / "empty.wav", 16000, 1, {});
    const fs::path out = dir / "loud.m4a";
    // The same loud file is given as both inputs, so before clamping the sum is 1.6 × the sine.
    auto run = runEngine({"mix", "--mic", (dir / "loud.wav").string(), "--system",
                          (dir / "loud.wav").string(), "--out", out.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, mixLine(out, 1000));
    // 1.6 × sine clipped at 1.0 has an RMS of 0.85 (a little less once AAC drops its harmonics), far
    // below the 1.13 of the unclipped sum.
    const double clipped = rms(Audio::monoSamples(out), 1600, 14400);
    EXPECT_GT(clipped, 0.7);
    EXPECT_LT(clipped, 0.9);

    // With an empty system track, the length follows the mic (1000 ms) and the mic alone at 0.8
    // has an RMS of 0.8/√2 ≈ 0.566.
    run = runEngine({"mix", "--mic", (dir / "loud.wav").string(), "--system", (dir / "empty.wav").string(),
                     "--out", out.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, mixLine(out, 1000));
    EXPECT_NEAR(rms(Audio::monoSamples(out), 1600, 14400), 0.8 / std::sqrt(2.0), 0.04);
}

TEST(Mix, DurationIsTruncatedToWholeMilliseconds) {
    TempDir dir;
    // 24001 samples at 16 kHz are 1500.0625 ms, reported as 1500.
    writeMixWav(dir / "a.wav", 16000, 1, std::vector<float>(24001, 0.1f));
    const auto run = runEngine({"mix", "--mic", (dir / "a.wav").string(), "--system",
                                (dir / "a.wav").string(), "--out", (dir / "a.m4a").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, mixLine(dir / "a.m4a", 1500));
}

TEST(Encode, ConvertsAnyInputToSixteenKilohertzMonoAac) {
    TempDir dir;
    // A 44.1 kHz stereo input of 2 s must come out as about 32000 samples. It is compared with the
    // same tone generated directly at 16 kHz.
    const auto tone = sine(300, 2.0, 44100, 0.5f);
    writeMixWav(dir / "in.wav", 44100, 2, stereo(tone));
    const auto run =
        runEngine({"encode", "--input", (dir / "in.wav").string(), "--out", (dir / "in.m4a").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, mixLine(dir / "in.m4a", 2000));
    const auto decoded = Audio::monoSamples(dir / "in.m4a");
    EXPECT_NEAR(double(decoded.size()), 32000.0, 1024.0);
    EXPECT_GT(snrDb(decoded, sine(300, 2.0, 16000, 0.5f), 1600, 30400), 15.0);
}

// An output that names an input, under any of its names, would destroy the recording it is made from.
TEST(MixEncode, AnOutputThatNamesAnInputIsRefusedAndTheInputKept) {
    TempDir dir;
    writeMixWav(dir / "x.wav", 16000, 1, sine(300, 0.5, 16000, 0.5f));
    writeMixWav(dir / "other.wav", 16000, 1, sine(500, 0.5, 16000, 0.5f));
    fs::create_symlink("x.wav", dir / "link.wav");
    // A hard link shares the file but not the name, so the refusal has to compare the files
    // themselves, not their path strings.
    fs::create_hard_link(dir / "x.wav", dir / "hard.wav");
    fs::create_directory(dir / "sub");
    const std::string original = readFile(dir / "x.wav");
    const std::string refusal =
        R"({"error":{"code":"usage","message":"--out must not name one of the inputs"}})"
        "\n";
    const std::vector<std::vector<std::string>> cases = {
        {"encode", "--input", "x.wav", "--out", "x.wav"},
        {"encode", "--input", "link.wav", "--out", "x.wav"},
        {"encode", "--input", "x.wav", "--out", "link.wav"},
        {"encode", "--input", "x.wav", "--out", "hard.wav"},
        {"encode", "--input", "x.wav", "--out", "./sub/../x.wav"},
        {"mix", "--mic", "x.wav", "--system", "other.wav", "--out", "x.wav"},
        {"mix", "--mic", "other.wav", "--system", "link.wav", "--out", "hard.wav"},
        {"echo", "--mic", "x.wav", "--system", "other.wav", "--out", "x.wav"},
        {"echo", "--mic", "other.wav", "--system", "x.wav", "--out", (dir / "link.wav").string()},
    };
    for (const auto& words : cases) {
        const auto run = runEngine(words, test::inFolder(dir.path()));
        EXPECT_EQ(run.exitCode, 2) << words[0] << " " << words.back();
        EXPECT_EQ(run.err, refusal);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(readFile(dir / "x.wav"), original);
        EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
        // Five entries: x.wav, other.wav, link.wav, hard.wav and sub.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 5) << "no output, no temporary file";
    }
}

TEST(Encode, ContainerFollowsTheExtension) {
    TempDir dir;
    writeMixWav(dir / "in.wav", 16000, 1, sine(300, 1.0, 16000, 0.5f));
    struct Case {
        std::string out;
        bool mpeg4;  // an "ftyp" box at offset 4; otherwise an ADTS sync word at the start
    };
    // a.bin has an extension that names no container and still gets MPEG-4.
    for (const auto& c : {Case{"a.m4a", true}, Case{"a.aac", false}, Case{"a.bin", true}}) {
        const auto run =
            runEngine({"encode", "--input", "in.wav", "--out", c.out}, test::inFolder(dir.path()));
        ASSERT_EQ(run.exitCode, 0) << c.out << run.err;
        const std::string bytes = readFile(dir / c.out);
        ASSERT_GT(bytes.size(), 8u) << c.out;
        if (c.mpeg4) {
            EXPECT_EQ(bytes.substr(4, 4), "ftyp") << c.out;
        } else {
            // The ADTS sync word is twelve 1-bits: 0xFF, then the high nibble of the next byte.
            EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF) << c.out;
            EXPECT_EQ(static_cast<unsigned char>(bytes[1]) & 0xF0, 0xF0) << c.out;
        }
        // Raw ADTS carries no priming trim, so its decode runs up to two frames long.
        EXPECT_NEAR(double(Audio::monoSamples(dir / c.out).size()), 16000.0, 2048.0) << c.out;
    }
}

TEST(Encode, InputThatBreaksPartWayIsReportedAndSurvives) {
    TempDir dir;
    // A compressed file cut short: its first half decodes, then the stream breaks.
    const std::string make =
        "ffmpeg -loglevel quiet -f lavfi -i sine=frequency=440:duration=2:sample_rate=16000 -c:a flac " +
        (dir / "whole.flac").string();
    // Skips rather than fails when ffmpeg is absent.
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "the ffmpeg program is needed to make the fixture";
    const std::string whole = readFile(dir / "whole.flac");
    // Keeps the first half of the bytes and removes the whole file, so cut.flac is the only entry
    // and the final count of 1 means nothing else was written.
    test::writeFile(dir / "cut.flac", whole.substr(0, whole.size() / 2));
    fs::remove(dir / "whole.flac");

    const auto run =
        runEngine({"encode", "--input", "cut.flac", "--out", "cut.m4a"}, test::inFolder(dir.path()));
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_TRUE(
        run.err.starts_with(R"({"error":{"code":"input_unreadable","message":"Cannot decode cut.flac: )"))
        << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(dir / "cut.flac"), whole.substr(0, whole.size() / 2));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << "no partial output left";
}

TEST(Encode, ImplausibleSampleRatesAreRefusedAtOnce) {
    // Converting a packet of a 1 Hz file to 16 kHz once took seconds and most of a gigabyte.
    TempDir dir;
    // Three rates on either side of the usual range. The same file name is rewritten on each pass,
    // and each must fail with no output created.
    for (const int rate : {1, 999, 800'000}) {
        writeMixWav(dir / "odd.wav", rate, 1, std::vector<float>(4096, 0.1f));
        const auto run =
            runEngine({"encode", "--input", "odd.wav", "--out", "odd.m4a"}, test::inFolder(dir.path()));
        EXPECT_EQ(run.exitCode, 3) << rate;
        EXPECT_EQ(run.err,
                  R"({"error":{"code":"input_unreadable","message":"Unsupported audio format in odd.wav"}})"
                  "\n");
        EXPECT_FALSE(fs::exists(dir / "odd.m4a"));
    }
}

TEST(Audio, WholeFileDecodingReservesNoMemoryFromTheLengthAFileClaims) {
    TempDir dir;
    // The header claims 2^30 frames, which as floats is 2^30 × 4 bytes.
    fx::makeFlacClaiming(dir / "claims.flac", std::uint64_t{1} << 30);  // four gigabytes of float samples
    // Called before the baseline is read, so whatever it touches is already counted in `before`.
    fx::warmUpDecoding(dir / "claims.flac");
    const long before = fx::statusKilobytes("VmPeak");
    try {
        Audio::monoSamples(dir / "claims.flac");
        ADD_FAILURE() << "half a second decoded as a whole file of 2^30 frames";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code, "input_unreadable") << error.message;
        EXPECT_TRUE(error.message.starts_with("Cannot decode claims.flac: ")) << error.message;
    }
    // VmPeak is in kilobytes, so the allowed growth is 64 × 1024 kB, i.e. 64 MiB, far below the
    // claimed length.
    EXPECT_LT(fx::statusKilobytes("VmPeak") - before, 64 * 1024);
}

TEST(Encode, EmptyInputGivesAnEmptyFileAndNaNBecomesSilence) {
    TempDir dir;
    writeMixWav(dir / "empty.wav", 16000, 1, {});
    auto run =
        runEngine({"encode", "--input", (dir / "empty.wav").string(), "--out", (dir / "e.m4a").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, mixLine(dir / "e.m4a", 0));

    std::vector<float> broken = sine(300, 1.0, 16000, 0.5f);
    // NaN fills everything from sample 8000 (0.5 s) on. The float WAV lets it be stored unchanged.
    std::fill(broken.begin() + 8000, broken.end(), std::nanf(""));
    writeMixWav(dir / "nan.wav", 16000, 1, broken, true);
    run = runEngine({"encode", "--input", (dir / "nan.wav").string(), "--out", (dir / "nan.m4a").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto decoded = Audio::monoSamples(dir / "nan.m4a");
    ASSERT_GT(decoded.size(), 15000u);
    // Before the NaN the tone at 0.5 has an RMS of about 0.354, and after it, from 0.6 s, it must
    // be near zero.
    EXPECT_NEAR(rms(decoded, 1600, 6400), 0.5 / std::sqrt(2.0), 0.04);
    EXPECT_LT(rms(decoded, 9600, 14400), 0.01) << "NaN is written as silence, not full scale";
}

TEST(MixEncode, FailuresReportCodeAndLeaveNoOutput) {
    TempDir dir;
    writeMixWav(dir / "ok.wav", 16000, 1, sine(300, 0.5, 16000, 0.5f));
    writeMixWav(dir / "empty.wav", 16000, 1, {});
    test::writeFile(dir / "text.wav", "not audio at all");
    test::writeFile(dir / "plain", "a file where a folder should be");
    struct Case {
        std::vector<std::string> words;
        std::string code;
        int exitCode;
        std::string message;  // the whole message, or its start when it ends with "..."
    };
    // The second and third cases show the order of checks: a missing input is reported before a
    // missing --out, and a missing --out only once both inputs exist.
    const std::vector<Case> cases = {
        {{"mix", "--mic", "ok.wav", "--out", "x.m4a"}, "usage", 2, "Missing --system"},
        {{"mix", "--mic", "nope.wav", "--system", "ok.wav"}, "input_unreadable", 3, "No such file: nope.wav"},
        {{"mix", "--mic", "ok.wav", "--system", "ok.wav"}, "usage", 2, "Missing --out"},
        {{"mix", "--mic", "text.wav", "--system", "ok.wav", "--out", "x.m4a"},
         "input_unreadable",
         3,
         "Cannot decode text.wav: ..."},
        {{"mix", "--mic", "empty.wav", "--system", "empty.wav", "--out", "x.m4a"},
         "input_unreadable",
         3,
         "Both tracks are empty"},
        {{"mix", "--mic", "ok.wav", "--system", "ok.wav", "--out", "plain/x.m4a"},
         "output_unwritable",
         8,
         "Could not write plain/x.m4a: Not a directory"},
        {{"encode", "--out", "x.m4a"}, "usage", 2, "Missing --input"},
        {{"encode", "--input", "."}, "input_unreadable", 3, "Cannot decode .: ..."},
        {{"encode", "--input", "ok.wav", "--out", "missing/x.m4a"},
         "output_unwritable",
         8,
         "Could not write missing/x.m4a: No such file or directory"},
        {{"encode", "--input", "ok.wav", "--out", "."}, "output_unwritable", 8, "Could not write .: ..."},
    };
    // Counts the four fixture files (ok.wav, empty.wav, text.wav, plain) so the end check can
    // detect any leftover.
    const auto before = std::distance(fs::directory_iterator(dir.path()), {});
    for (const auto& c : cases) {
        const auto run = runEngine(c.words, test::inFolder(dir.path()));
        EXPECT_EQ(run.exitCode, c.exitCode) << c.words.back();
        EXPECT_EQ(run.out, "") << c.words.back();
        const std::string prefix = R"({"error":{"code":")" + c.code + R"(","message":")";
        // A trailing "..." marks a prefix match for messages whose tail comes from the decoder or
        // the system.
        if (c.message.ends_with("...")) {
            EXPECT_TRUE(run.err.starts_with(prefix + c.message.substr(0, c.message.size() - 3))) << run.err;
        } else {
            // Otherwise the whole line must match, including the closing braces and newline.
            EXPECT_EQ(run.err, prefix + c.message + "\"}}\n");
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), before)
        << "no output, no temporary file";
}

// A listening socket bound at `path`; closed (its file stays) when the value goes away.
struct BoundSocket {
    // Stays -1 if socket() fails. The constructor then throws, so the destructor never runs.
    int fd = -1;
    explicit BoundSocket(const fs::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address is zero-filled and at most size−1 bytes are copied, so sun_path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind a socket at " + path.string());
        }
    }
    // Closing leaves the socket's file in the folder, which is what the cases rely on.
    ~BoundSocket() { ::close(fd); }
};

TEST(MixEncode, OnlyRegularFilesAreInputsAndOutputs) {
    TempDir dir;
    writeMixWav(dir / "ok.wav", 16000, 1, sine(300, 0.5, 16000, 0.5f));
    // The fixture ends with seven entries: ok.wav, fifo.wav, fifo.m4a, socket.m4a, folder.wav,
    // target.m4a and link.m4a.
    ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo.m4a").c_str(), 0600), 0);
    const BoundSocket socket(dir / "socket.m4a");
    fs::create_directory(dir / "folder.wav");
    // Renaming over a link replaces the link, not its target: as root, /dev/stdout would become a file.
    test::writeFile(dir / "target.m4a", "kept");
    fs::create_symlink("target.m4a", dir / "link.m4a");
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    const auto unreadable = [](const std::string& name) {
        return R"({"error":{"code":"input_unreadable","message":"Cannot decode )" + name +
               R"(: Not a regular file"}})"
               "\n";
    };
    const auto unwritable = [](const std::string& name, const std::string& reason) {
        return R"({"error":{"code":"output_unwritable","message":"Could not write )" + name + ": " + reason +
               "\"}}\n";
    };
    const std::vector<Case> cases = {
        // A FIFO with no writer would block the decoder's open for ever.
        {{"encode", "--input", "fifo.wav", "--out", "x.m4a"}, unreadable("fifo.wav")},
        {{"mix", "--mic", "ok.wav", "--system", "fifo.wav", "--out", "x.m4a"}, unreadable("fifo.wav")},
        {{"echo", "--mic", "fifo.wav", "--system", "ok.wav", "--out", "x.wav"}, unreadable("fifo.wav")},
        {{"encode", "--input", "folder.wav", "--out", "x.m4a"}, unreadable("folder.wav")},
        {{"encode", "--input", "socket.m4a", "--out", "x.m4a"}, unreadable("socket.m4a")},
        // Nothing that is not a file may be replaced by one.
        {{"encode", "--input", "ok.wav", "--out", "fifo.m4a"}, unwritable("fifo.m4a", "Not a regular file")},
        {{"mix", "--mic", "ok.wav", "--system", "ok.wav", "--out", "socket.m4a"},
         unwritable("socket.m4a", "Not a regular file")},
        {{"echo", "--mic", "ok.wav", "--system", "ok.wav", "--out", "folder.wav"},
         unwritable("folder.wav", "Is a directory")},
        {{"encode", "--input", "ok.wav", "--out", "link.m4a"}, unwritable("link.m4a", "Is a symbolic link")},
        {{"mix", "--mic", "ok.wav", "--system", "ok.wav", "--out", "link.m4a"},
         unwritable("link.m4a", "Is a symbolic link")},
    };
    for (const auto& c : cases) {
        // Run as a child with a 20-second wait rather than through runEngine. A nonzero signal in
        // the result is read as the engine not finishing on its own.
        test::EngineProcess engine(c.words, test::inFolder(dir.path()));
        const auto run = engine.wait(std::chrono::seconds(20));
        EXPECT_EQ(run.signal, 0) << c.words[2] << " did not finish";
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.out, "");
    }
    // After every case each special file is still of its own kind: the FIFO, the socket, the link
    // and the link's untouched target.
    struct stat info {};
    ASSERT_EQ(::stat((dir / "fifo.m4a").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ASSERT_EQ(::stat((dir / "socket.m4a").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_TRUE(fs::is_symlink(dir / "link.m4a"));
    EXPECT_EQ(readFile(dir / "target.m4a"), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 7) << "no output, no temporary file";
}

TEST(MixEncode, ReplacedOutputKeepsItsModeAndOwner) {
    TempDir dir;
    writeMixWav(dir / "in.wav", 16000, 1, sine(300, 0.5, 16000, 0.5f));
    const bool root = ::geteuid() == 0;
    // chown is used only as root, since only root can give a file to another owner and group.
    for (const mode_t mode : {0600, 0640, 0604}) {
        const fs::path out = dir / "private.m4a";
        test::writeFile(out, "an older recording");
        ASSERT_EQ(::chmod(out.c_str(), mode), 0);
        if (root) {
            ASSERT_EQ(::chown(out.c_str(), 4321, 8765), 0);
        }
        const auto run =
            runEngine({"encode", "--input", "in.wav", "--out", "private.m4a"}, test::inFolder(dir.path()));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        struct stat info {};
        ASSERT_EQ(::stat(out.c_str(), &info), 0);
        // 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, mode);
        // More than 100 bytes shows the new audio replaced the old 18-byte text.
        EXPECT_GT(info.st_size, 100);
        if (root) {
            EXPECT_EQ(info.st_uid, 4321u);
            EXPECT_EQ(info.st_gid, 8765u);
        }
    }
}

TEST(MixEncode, TerminatingSignalDuringTheWriteLeavesNoTemporaryFile) {
    TempDir dir;
    // Long enough to be still encoding when the signal comes.
    std::vector<float> tones = sine(300, 600.0, 16000, 0.3f);
    const auto high = sine(2300, 600.0, 16000, 0.2f);
    for (std::size_t i = 0; i < tones.size(); ++i) tones[i] += high[i];
    writeMixWav(dir / "long.wav", 16000, 1, tones);
    // Signals that dump core would leave a core file beside the output.
    struct rlimit noCore {
        0, 0
    };
    // Set on the test process, the zero core limit is inherited by every engine child it starts.
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
    const auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir.path())) found.push_back(entry.path().filename());
        return found;
    };
    struct Case {
        std::vector<std::string> words;
        std::vector<int> signals;
    };
    // Every signal that ends the process by default and comes from outside it, on the AAC writer (which
    // stages a file of its own inside ours); the WAV writer with a few of them.
    const std::vector<Case> cases = {
        {{"encode", "--input", "long.wav", "--out", "x.m4a"},
         {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
          SIGPOLL, SIGPWR, SIGRTMIN + 3}},
        {{"mix", "--mic", "long.wav", "--system", "long.wav", "--out", "x.m4a"}, {SIGQUIT}},
        {{"echo", "--mic", "long.wav", "--system", "long.wav", "--out", "x.wav"},
         {SIGTERM, SIGQUIT, SIGUSR1, SIGALRM}},
    };
    for (const auto& c : cases) {
        for (const int signal : c.signals) {
            test::EngineProcess engine(c.words, test::inFolder(dir.path()));
            // Both outputs have the stem "x", so a staging file starting with ".x.tmp-" shows that
            // writing has begun.
            const auto writing = [&] {
                const auto found = names();
                return std::any_of(found.begin(), found.end(),
                                   [](const std::string& name) { return name.starts_with(".x.tmp-"); });
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            // Polls every millisecond until staging starts, the engine exits, or 120 s pass.
            while (!writing() && engine.running() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(writing()) << c.words[0] << ": the output never started";
            // A further 200 ms wait with the engine still running places the signal in the middle
            // of the write.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(engine.running())
                << c.words[0] << " finished before the signal: make the input longer";
            ASSERT_EQ(::kill(engine.pid(), signal), 0);
            const auto run = engine.wait(std::chrono::seconds(120));  // only a guard against a hang
            // The exit status must show death by this same signal, not a normal exit.
            EXPECT_EQ(run.signal, signal) << c.words[0] << " still ends by the signal " << signal;
            // Only the input may remain: no staging file, no output and no core file.
            EXPECT_EQ(names(), std::vector<std::string>{"long.wav"}) << c.words[0] << ", signal " << signal;
        }
    }
}

TEST(MixEncode, AFullDiskIsAnUnwritableOutputForEveryWriter) {
    TempDir dir;
    writeMixWav(dir / "ok.wav", 16000, 1, sine(300, 2.0, 16000, 0.5f));
    fs::create_directory(dir / "full");
    auto options = test::inFolder(dir.path());
    options.fullFolder = dir / "full";
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"encode", "--input", "ok.wav", "--out", "full/x.m4a"},
             {"mix", "--mic", "ok.wav", "--system", "ok.wav", "--out", "full/x.m4a"},
             {"echo", "--mic", "ok.wav", "--system", "ok.wav", "--out", "full/x.wav"},
         }) {
        const auto run = runEngine(words, options);
        // The helper returns this exit code when it cannot set up the full folder, which skips the
        // test rather than failing it.
        if (run.exitCode == test::fullDiskUnavailable) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(run.exitCode, 8) << run.err;
        EXPECT_EQ(run.out, "");
        const std::string prefix =
            R"({"error":{"code":"output_unwritable","message":"Could not write )" + words.back() + ": ";
        EXPECT_TRUE(run.err.starts_with(prefix)) << run.err;
        // Only the WAV writer's message is checked in full. The AAC writers are checked for the
        // prefix alone.
        if (words[0] == "echo") {
            EXPECT_EQ(run.err, prefix + "No space left on device\"}}\n");
        }
    }
}

TEST(MixEncode, OutputNamesUpToTheLongestAFolderTakesAreWritten) {
    TempDir dir;
    writeMixWav(dir / "ok.wav", 16000, 1, sine(300, 0.5, 16000, 0.5f));
    // The loop tries 244, 254 and 255 characters, the last being the longest a single name may
    // have.
    const std::size_t longest = 255;  // NAME_MAX
    const auto named = [&](std::size_t length, const std::string& extension) {
        // Pads with 'n' so that the total length, extension included, is exactly `length`.
        return std::string(length - extension.size(), 'n') + extension;
    };
    // The AAC writer stages a file of its own inside the staged output: both names must fit.
    for (const std::size_t length : {longest - 11, longest - 1, longest}) {
        for (const auto& words : std::vector<std::vector<std::string>>{
                 {"encode", "--input", "ok.wav", "--out", named(length, ".m4a")},
                 {"mix", "--mic", "ok.wav", "--system", "ok.wav", "--out", named(length, ".m4a")},
                 {"echo", "--mic", "ok.wav", "--system", "ok.wav", "--out", named(length, ".wav")},
             }) {
            const auto run = runEngine(words, test::inFolder(dir.path()));
            EXPECT_EQ(run.exitCode, 0) << words[0] << " " << length << ": " << run.err;
            EXPECT_GT(fs::file_size(dir / words.back()), 100u) << words[0] << " " << length;
            fs::remove(dir / words.back());
        }
    }
    // Each output is removed after its check, so ok.wav alone must remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
    // One more is the system's refusal, as for any name.
    const auto tooLong = runEngine({"encode", "--input", "ok.wav", "--out", named(longest + 1, ".m4a")},
                                   test::inFolder(dir.path()));
    // A 256-character name gives exit 8, with the system's own reason in the message.
    EXPECT_EQ(tooLong.exitCode, 8);
    EXPECT_NE(tooLong.err.find("File name too long"), std::string::npos) << tooLong.err;
}

TEST(Mix, TemporaryFolderThatCannotTakeTheTracksIsAProcessingFailure) {
    TempDir dir;
    writeMixWav(dir / "ok.wav", 16000, 1, sine(300, 0.5, 16000, 0.5f));
    auto options = test::inFolder(dir.path());
    // TMPDIR names a folder that does not exist. mix needs temporary audio files there, so it
    // fails as processing_failed with exit 5, not as an unwritable output.
    options.env["TMPDIR"] = (dir / "gone").string();
    const auto run = runEngine({"mix", "--mic", "ok.wav", "--system", "ok.wav", "--out", "x.m4a"}, options);
    EXPECT_EQ(run.exitCode, 5);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              R"({"error":{"code":"processing_failed","message":"Could not make a temporary audio file"}})"
              "\n");
    EXPECT_FALSE(fs::exists(dir / "x.m4a"));
}

TEST(AudioWriter, WavSamplesAreClampedAndNaNIsSilence) {
    TempDir dir;
    // Traced through a scale of 32767 with truncation toward zero: 1.5 clamps to 32767, -2.0 to
    // -32767 (not -32768), NaN becomes 0, 0.5 gives 16383.5→16383, 0.99999 gives 32766.67→32766
    // and -0.3 gives -9830.1→-9830.
    const std::vector<float> head{1.5f, -2.0f, std::nanf(""), 0.5f, 1.0f, -1.0f, 0.99999f, -0.3f};
    Audio::writeWav(dir / "w.wav", [&](const Audio::Emit& emit) {
        emit(head);
        // An empty chunk adds nothing, so 8 + 40000 = 40008 samples follow the 44-byte header at 2
        // bytes each.
        emit({});
        emit(std::vector<float>(40'000, 0.25f));
    });
    const std::string wav = readFile(dir / "w.wav");
    ASSERT_EQ(wav.size(), 44u + 2 * 40'008);
    std::vector<std::int16_t> first(head.size());
    std::memcpy(first.data(), wav.data() + 44, 2 * head.size());
    // The recorded tracks' rule, so that a cleaned WAV and the track it came from agree sample for sample.
    EXPECT_EQ(first, (std::vector<std::int16_t>{32767, -32767, 0, 16383, 32767, -32767, 32766, -9830}));
    for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(first[i], TrackWriter::pcm16(head[i])) << head[i];
    std::uint32_t dataBytes = 0;
    // Bytes 40–43 of the 44-byte header hold the data chunk's size.
    std::memcpy(&dataBytes, wav.data() + 40, 4);
    EXPECT_EQ(dataBytes, 2u * 40'008);
    EXPECT_EQ(Audio::monoSamples(dir / "w.wav").size(), 40'008u);

    // A producer's failure passes through and leaves the old file as it was.
    test::writeFile(dir / "w.wav", "old");
    // The producer emits 100 samples and then throws. The EngineError must pass out unchanged, and
    // the final count of 1 shows no staging file was left.
    EXPECT_THROW(Audio::writeWav(dir / "w.wav",
                                 [](const Audio::Emit& emit) {
                                     emit(std::vector<float>(100, 0.1f));
                                     throw EngineError::processingFailed("producer broke");
                                 }),
                 EngineError);
    EXPECT_EQ(readFile(dir / "w.wav"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace quillet
