/*
 * Exercises the audio file reader, the sample-rate converter and the AAC writer against files made
 * by ffmpeg or written by hand. The tests check decoded lengths and fitted sine amplitudes, error
 * kinds and messages for damaged, hostile or unsupported inputs, limits on memory growth, and that
 * the writer produces its whole file or nothing. Most tests read through readAll, which keeps only
 * the first channel. Failure tests go through failureKind, which also requires the file path in
 * each error message.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "Platform/Audio/AacFileWriter.hpp"
#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/SampleRateConverter.hpp"
#include "Platform/Audio/AudioFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"

using namespace platform::audio;
using quillet::test::TempDir;
namespace fx = quillet::test::audio;

namespace {

// Reads block by block until read returns 0 and appends only channel 0, so a stereo file yields
// one sample per frame.
std::vector<float> readAll(AudioFileReader& reader, uint32_t block = 1000) {
    PcmBuffer buffer(reader.outputFormat(), block);
    std::vector<float> out;
    while (reader.read(buffer, block) > 0) out.insert(out.end(), buffer.channel(0), buffer.channel(0) + buffer.frameLength());
    return out;
}

// Cuts the file to the given fraction of its size, dropping its tail.
void truncateFile(const std::filesystem::path& path, double keep) {
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size * keep));
}

// Opens the file, asks for 16 kHz mono and decodes to the end, expecting an AudioError whose
// message names the path. If nothing throws, the failure is recorded and invalidArgument, a kind
// no caller here expects, is returned.
AudioError::Kind failureKind(const std::filesystem::path& path) {
    try {
        AudioFileReader reader(path);
        reader.setOutputFormat(AudioFormat::floatMono(16000));
        readAll(reader);
    } catch (const AudioError& error) {
        EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
        return error.kind();
    }
    ADD_FAILURE() << path << " decoded without an error";
    return AudioError::Kind::invalidArgument;
}

}  // namespace

// 0.5 s at 22050 Hz is 11025 frames; the reader states that length before decoding, and after the
// last read its position equals it.
TEST(AudioFileReader, ReportsFormatAndDeclaredLength) {
    TempDir dir;
    fx::makeSine(dir / "a.wav", 22050, 2, 0.5, "-c:a pcm_s24le");
    AudioFileReader reader(dir / "a.wav");
    EXPECT_EQ(reader.processingFormat(), AudioFormat::floatPlanar(22050, 2));
    EXPECT_EQ(reader.length(), 11025);
    EXPECT_TRUE(reader.lengthIsDeclared());
    const auto left = readAll(reader, 4096);
    EXPECT_EQ(left.size(), 11025u);
    EXPECT_EQ(reader.framePosition(), 11025);
    EXPECT_NEAR(fx::fitSine(left, 22050, 440).amplitude, 0.5, 1e-4);
}

TEST(AudioFileReader, MonoOutputAveragesEveryChannel) {
    TempDir dir;
    // Left carries the sine, right is silent: the average is half the sine.
    fx::runFfmpeg("-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t)|0:s=16000:d=0.5\" -c:a pcm_f32le", dir / "lr.wav");
    AudioFileReader reader(dir / "lr.wav");
    reader.setOutputFormat(AudioFormat::floatMono(16000));
    const auto mono = readAll(reader);
    // 0.5 s at 16 kHz is 8000 frames; the tiny residual shows that only the halved sine remains.
    ASSERT_EQ(mono.size(), 8000u);
    const auto fit = fx::fitSine(mono, 16000, 440);
    EXPECT_NEAR(fit.amplitude, 0.25, 1e-5);
    EXPECT_LT(fit.residualRms, 1e-5);
}

// A three-channel output and a zero rate are refused at once; after the first read even a valid
// change to 8 kHz is refused.
TEST(AudioFileReader, OutputFormatIsFixedOnceReadingBegins) {
    TempDir dir;
    fx::makeSine(dir / "a.wav", 16000, 1, 0.1, "-c:a pcm_s16le");
    AudioFileReader reader(dir / "a.wav");
    EXPECT_THROW(reader.setOutputFormat(AudioFormat::floatPlanar(16000, 3)), AudioError);
    EXPECT_THROW(reader.setOutputFormat(AudioFormat::floatMono(0)), AudioError);
    PcmBuffer buffer(reader.outputFormat(), 16);
    reader.read(buffer, 16);
    EXPECT_THROW(reader.setOutputFormat(AudioFormat::floatMono(8000)), AudioError);
}

// A WAV cut to 60% and an MP3 cut to half report truncated, while an AAC file cut to half may fail
// either way; a file of one repeated byte and a missing file both fail at open.
TEST(AudioFileReader, DamagedFilesFailWithAClearError) {
    TempDir dir;
    fx::makeSine(dir / "cut.wav", 16000, 1, 1.0, "-c:a pcm_s16le");
    truncateFile(dir / "cut.wav", 0.6);
    EXPECT_EQ(failureKind(dir / "cut.wav"), AudioError::Kind::truncated);

    fx::makeSine(dir / "cut.m4a", 16000, 1, 2.0, "-c:a aac -b:a 48k -movflags +faststart");
    truncateFile(dir / "cut.m4a", 0.5);
    const auto m4a = failureKind(dir / "cut.m4a");
    EXPECT_TRUE(m4a == AudioError::Kind::truncated || m4a == AudioError::Kind::decodeFailed) << static_cast<int>(m4a);

    fx::makeSine(dir / "cut.mp3", 44100, 2, 2.0, "-c:a libmp3lame -b:a 96k");
    truncateFile(dir / "cut.mp3", 0.5);
    EXPECT_EQ(failureKind(dir / "cut.mp3"), AudioError::Kind::truncated);

    quillet::test::writeFile(dir / "noise.wav", std::string(5000, '\x5a'));
    EXPECT_EQ(failureKind(dir / "noise.wav"), AudioError::Kind::openFailed);
    EXPECT_EQ(failureKind(dir / "missing.wav"), AudioError::Kind::openFailed);
}

TEST(AudioFileReader, APartialFrameAtTheEndOfAWavFileIsDropped) {
    // Data sizes that are no whole number of frames come from recorders that died mid-sample and
    // from headers patched to the file size; every whole frame before the remnant is good audio.
    TempDir dir;
    // Each case adds 1 to 3 bytes past the last whole frame and patches the RIFF size at byte 4
    // and the data size at byte 40 to cover them; the reader must still return exactly 16000
    // frames.
    for (const auto& [channels, extra] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{2, 3}}) {
        SCOPED_TRACE("channels " + std::to_string(channels) + ", extra bytes " + std::to_string(extra));
        const auto path = dir / "partial.wav";
        std::vector<float> samples(static_cast<size_t>(16000 * channels));
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(2 * M_PI * 440.0 * (i / channels) / 16000);
        quillet::test::writeWavFile(path, 16000, channels, samples);
        std::string bytes = quillet::test::readFile(path) + std::string(static_cast<size_t>(extra), '\x11');
        const auto patch = [&](size_t at, uint32_t value) {
            for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
        };
        patch(4, static_cast<uint32_t>(bytes.size() - 8));
        patch(40, static_cast<uint32_t>(bytes.size() - 44));
        quillet::test::writeFile(path, bytes);

        AudioFileReader reader(path);
        const auto decoded = readAll(reader);
        EXPECT_EQ(decoded.size(), 16000u);
        EXPECT_NEAR(fx::fitSine(decoded, 16000, 440).amplitude, 0.5, 1e-3);
    }
}

TEST(AudioFileReader, PlaylistsCannotReachOtherFiles) {
    TempDir dir;
    // Siblings that decode well on their own, so that only refusing the playlist stops them.
    fx::makeSine(dir / "inner.wav", 16000, 1, 0.2, "-c:a pcm_s16le");
    fx::makeSine(dir / "inner.ts", 16000, 1, 1.0, "-c:a aac -f mpegts");
    // Both siblings must decode on their own, or a refused playlist would prove nothing.
    for (const char* sibling : {"inner.wav", "inner.ts"}) {
        AudioFileReader reader(dir / sibling);
        ASSERT_GT(readAll(reader).size(), 0u) << sibling;
    }
    // A single PNG image saved under a .wav name, for the png_pipe case.
    fx::runFfmpeg("-f lavfi -i color=c=red:s=8x8 -frames:v 1 -c:v png -f image2pipe", dir / "picture.wav");

    const struct {
        const char* file;
        const char* format;
        std::string text;
    } cases[] = {
        {"list.ffconcat", "concat", "ffconcat version 1.0\nfile inner.wav\n"},
        {"list.wav", "concat", "ffconcat version 1.0\nfile inner.wav\n"},
        {"list.m3u8", "hls", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ninner.ts\n#EXT-X-ENDLIST\n"},
        {"picture.wav", "png_pipe", ""},
    };
    // Each entry must fail as unsupported with "format <name> " and the path in the message;
    // list.wav shows that a wav extension does not change the detected format. An empty text keeps
    // the file already made.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (!c.text.empty()) quillet::test::writeFile(dir / c.file, c.text);
        try {
            AudioFileReader reader(dir / c.file);
            reader.setOutputFormat(AudioFormat::floatMono(16000));
            ADD_FAILURE() << "opened as " << reader.codecName() << ", " << readAll(reader).size() << " frames";
        } catch (const AudioError& error) {
            const std::string message = error.what();
            EXPECT_EQ(error.kind(), AudioError::Kind::unsupported) << message;
            EXPECT_NE(message.find(std::string("format ") + c.format + " "), std::string::npos) << message;
            EXPECT_NE(message.find((dir / c.file).string()), std::string::npos) << message;
        }
    }
}

TEST(AudioPaths, APathIsAFileNameNeverAnAddress) {
    // Relative names that read as "scheme:rest" once made FFmpeg look for a protocol, not the file.
    TempDir dir;
    fx::makeSine(dir / "inner.wav", 16000, 1, 0.2, "-c:a pcm_s16le");
    const auto cwd = std::filesystem::current_path();
    // Bare relative names resolve only inside the temporary directory, and the old directory is
    // restored at the end for later tests. 0.2 s at 16 kHz is 3200 frames.
    std::filesystem::current_path(dir.path());
    for (const char* name : {"10:30.wav", "concat:inner.wav", "http:inner.wav"}) {
        std::filesystem::copy_file("inner.wav", name);
        try {
            AudioFileReader reader(name);
            EXPECT_EQ(readAll(reader).size(), 3200u) << name;
        } catch (const AudioError& error) {
            ADD_FAILURE() << name << ": " << error.what();
        }
    }
    try {
        const std::vector<float> samples(16000, 0.1f);
        // The writer gets a name with a colon too; its round trip may differ by up to 1024 frames.
        AacFileWriter::writeFile("10:31.m4a", samples.data(), static_cast<int64_t>(samples.size()), 16000);
        AudioFileReader reader("10:31.m4a");
        EXPECT_NEAR(static_cast<double>(readAll(reader).size()), 16000.0, 1024.0);
    } catch (const AudioError& error) {
        ADD_FAILURE() << "10:31.m4a: " << error.what();
    }
    std::filesystem::current_path(cwd);
}

TEST(AudioFileReader, MessagesCarryNoLogContextAddresses) {
    TempDir dir;
    // An MPEG-4 header with no sample table fails to open; a damaged MP3 fails while decoding.
    quillet::test::writeFile(dir / "broken.m4a", std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2\0\0\0\x08" "free", 32));
    fx::makeSine(dir / "bad.mp3", 16000, 1, 1.0, "-c:a libmp3lame");
    std::string bytes = quillet::test::readFile(dir / "bad.mp3");
    // Every seventh byte from offset 800 on is altered, so the MP3 opens but fails while decoding.
    for (size_t i = 800; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    quillet::test::writeFile(dir / "bad.mp3", bytes);

    for (const auto& [file, logged] : {std::pair{"broken.m4a", "moov atom not found"}, std::pair{"bad.mp3", "Header missing"}}) {
        std::string message;
        try {
            AudioFileReader reader(dir / file);
            readAll(reader);
        } catch (const AudioError& error) {
            message = error.what();
        }
        EXPECT_NE(message.find(logged), std::string::npos) << message;
        // The library's log text may appear in the message, but no " @ 0x" context prefix may
        // remain.
        EXPECT_EQ(message.find(" @ 0x"), std::string::npos) << message;
    }
}

TEST(AudioFileReader, ImplausibleSampleRatesAreNotConverted) {
    TempDir dir;
    const std::vector<float> samples(2000, 0.25f);
    // Rates outside 1000 to 768000 Hz are refused once conversion is asked for. The bounds
    // themselves convert: 2000 frames give 32000 at 1000 Hz and about 42 at 768000 Hz.
    for (const int rate : {1, 999, 768001, 4'000'000}) {
        const auto path = dir / ("r" + std::to_string(rate) + ".wav");
        quillet::test::writeWavFile(path, rate, 1, samples);
        AudioFileReader reader(path);
        try {
            reader.setOutputFormat(AudioFormat::floatMono(16000));
            ADD_FAILURE() << rate << " Hz accepted";
        } catch (const AudioError& error) {
            EXPECT_EQ(error.kind(), AudioError::Kind::unsupported) << rate << ": " << error.what();
        }
    }
    for (const int rate : {1000, 768000}) {
        const auto path = dir / ("r" + std::to_string(rate) + ".wav");
        quillet::test::writeWavFile(path, rate, 1, samples);
        AudioFileReader reader(path);
        reader.setOutputFormat(AudioFormat::floatMono(16000));
        EXPECT_NEAR(static_cast<double>(readAll(reader).size()), 2000.0 * 16000 / rate, 2) << rate;
    }
}

TEST(AudioFileReader, MemoryStaysBoundedPerBlockAtEveryRatio) {
    // Packets of 32767 frames (the largest block alignment a WAV header can state), upsampled 768
    // times: converting a packet at once would hold 25 million frames.
    TempDir dir;
    const auto path = dir / "wide.wav";
    std::vector<float> samples(65534);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.3f * static_cast<float>(i));
    quillet::test::writeWavFile(path, 1000, 1, samples);
    // Rewrites the two-byte field at offset 32, the block alignment in this header, to 65534. At
    // 768 times, one packet of 32767 frames would come to 25,165,056 output frames.
    fx::patchLittleEndian(path, 32, 65534, 2);

    AudioFileReader reader(path);
    reader.setOutputFormat(AudioFormat::floatMono(768000));
    PcmBuffer buffer(reader.outputFormat(), 4096);
    // Peak resident size before and after, in kilobytes; 48 * 1024 allows 48 MiB of growth over
    // the whole decode.
    const long before = fx::statusKilobytes("VmHWM");
    int64_t frames = 0;
    while (reader.read(buffer, 4096) > 0) frames += buffer.frameLength();
    // 65534 input frames at 768 times is 50,330,112, give or take one input frame.
    EXPECT_NEAR(static_cast<double>(frames), 65534.0 * 768, 768);
    EXPECT_LT(fx::statusKilobytes("VmHWM") - before, 48 * 1024);
}

TEST(AudioFileReader, OnlyRegularFilesAreOpened) {
    // Opening a FIFO for reading waits until a writer comes, which may be never.
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "pipe", dir / "pipe.wav");
    // Opened on another thread so that a blocked open cannot hang the test; the symlink gives the
    // FIFO a .wav name.
    auto opening = std::async(std::launch::async, [&] { return failureKind(dir / "pipe.wav"); });
    if (opening.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
        ADD_FAILURE() << "still waiting for a writer";
        // Opening the write end lets an open that waits for a writer return, so get() below can
        // finish.
        const int writer = ::open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(opening.get(), AudioError::Kind::openFailed);
}

TEST(AudioFileReader, OtherStreamsAreNotDecodedWhileOpening) {
    // A picture of 8192 x 8192 pixels beside the sound: some hundred kilobytes that decode to 200 MB.
    TempDir dir;
    fx::runFfmpeg("-f lavfi -i sine=f=440:r=16000:d=0.5 -f lavfi -i color=c=black:s=8192x8192:d=0.04 -map 0 -map 1 "
                  "-frames:v 1 -c:v png -c:a pcm_s16le -f matroska",
                  dir / "picture.mkv");
    fx::makeSine(dir / "plain.wav", 16000, 1, 0.2, "-c:a pcm_s16le");
    // Decoding a plain file first keeps one-time backend setup out of the measurement; the MKV
    // must then give its 8000 audio frames with under 64 MiB of peak growth.
    fx::warmUpDecoding(dir / "plain.wav");
    const long before = fx::statusKilobytes("VmHWM");
    AudioFileReader reader(dir / "picture.mkv");
    reader.setOutputFormat(AudioFormat::floatMono(16000));
    EXPECT_EQ(readAll(reader).size(), 8000u);
    EXPECT_LT(fx::statusKilobytes("VmHWM") - before, 64 * 1024);
}

TEST(AudioFileReader, SynthesisScriptsAreNotAudio) {
    // Forty-seven bytes of text that a demuxer would turn into two days of sound.
    TempDir dir;
    // The name claims WAV, but the content must still be refused as unsupported, with its detected
    // format named in the message.
    quillet::test::writeFile(dir / "beat.wav", "-SE\nalpha: 200+10/10\nNOW alpha\n+48:00:00 alpha\n");
    try {
        AudioFileReader reader(dir / "beat.wav");
        ADD_FAILURE() << "opened as " << reader.codecName() << ", " << reader.length() << " frames";
    } catch (const AudioError& error) {
        EXPECT_EQ(error.kind(), AudioError::Kind::unsupported) << error.what();
        EXPECT_NE(std::string(error.what()).find("format sbg "), std::string::npos) << error.what();
    }
}

TEST(SampleRateConverter, ResamplesStreamingBlocksToTheExpectedLength) {
    const int inRate = 48000;
    std::vector<float> sine(inRate);
    for (int i = 0; i < inRate; ++i) sine[i] = 0.5f * std::sin(2 * M_PI * 1000.0 * i / inRate);
    SampleRateConverter converter(AudioFormat::floatMono(inRate), AudioFormat::floatMono(16000));
    std::vector<float> out(20000);
    int64_t produced = 0;
    // Ten blocks of 4800 frames; each call may write only into the output still free, and produced
    // advances by what it returns.
    for (int start = 0; start < inRate; start += 4800) {
        const float* in[1] = {sine.data() + start};
        float* o[1] = {out.data() + produced};
        produced += converter.convert(in, 4800, o, static_cast<int64_t>(out.size()) - produced);
    }
    // Drain hands out the converter's remaining output until it returns 0; 1 s at 16 kHz should
    // total 16000 frames, within one.
    for (;;) {
        float* o[1] = {out.data() + produced};
        const int64_t n = converter.drain(o, static_cast<int64_t>(out.size()) - produced);
        if (n == 0) break;
        produced += n;
    }
    EXPECT_NEAR(produced, 16000, 1);
    out.resize(produced);
    const auto fit = fx::fitSine(out, 16000, 1000);
    EXPECT_NEAR(fit.amplitude, 0.5, 1e-3);
    EXPECT_LT(fit.residualRms, 1e-3);
}

TEST(SampleRateConverter, RejectsFormatsItCannotConvert) {
    // Refused: a zero rate, a fractional rate, 65 channels, input below 1000 Hz and output above
    // 768000 Hz.
    EXPECT_THROW(SampleRateConverter(AudioFormat::floatMono(0), AudioFormat::floatMono(16000)), AudioError);
    EXPECT_THROW(SampleRateConverter(AudioFormat::floatMono(44100.5), AudioFormat::floatMono(16000)), AudioError);
    EXPECT_THROW(SampleRateConverter(AudioFormat::floatPlanar(16000, 65), AudioFormat::floatMono(16000)), AudioError);
    EXPECT_THROW(SampleRateConverter(AudioFormat::floatMono(999), AudioFormat::floatMono(16000)), AudioError);
    EXPECT_THROW(SampleRateConverter(AudioFormat::floatMono(16000), AudioFormat::floatMono(768001)), AudioError);
}

TEST(AacFileWriter, WritesAFileThatDecodesToTheSameSignal) {
    TempDir dir;
    std::vector<float> sine(24000);
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.4f * std::sin(2 * M_PI * 440.0 * i / 24000);
    {
        AacFileWriter writer(dir / "out.m4a", 24000, 96000);
        writer.write(sine.data(), 10000);
        writer.write(sine.data() + 10000, 14000);
        // Nothing appears at the target path before finish; afterwards the directory holds only
        // that file, so nothing else is left behind.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.m4a"));
        writer.finish();
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    AudioFileReader reader(dir / "out.m4a");
    EXPECT_EQ(reader.processingFormat(), AudioFormat::floatPlanar(24000, 1));
    const auto decoded = readAll(reader);
    // The AAC round trip may differ from the input length by up to 1024 frames.
    EXPECT_NEAR(static_cast<double>(decoded.size()), 24000.0, 1024.0);
    const auto fit = fx::fitSine(decoded, 24000, 440);
    EXPECT_NEAR(fit.amplitude, 0.4, 0.02);
    EXPECT_LT(fit.residualRms, 0.02);
}

TEST(AacFileWriter, AnUnfinishedOrFailedWriterLeavesNothingBehind) {
    TempDir dir;
    quillet::test::writeFile(dir / "keep.m4a", "old");
    {
        AacFileWriter writer(dir / "keep.m4a", 16000);
        std::vector<float> samples(5000, 0.1f);
        writer.write(samples.data(), static_cast<int64_t>(samples.size()));
    }
    // A writer destroyed without finish leaves the old file's content intact. An unsupported rate
    // and a missing directory throw without adding any file.
    EXPECT_EQ(quillet::test::readFile(dir / "keep.m4a"), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_THROW(AacFileWriter(dir / "x.m4a", 12345), AudioError);
    EXPECT_THROW(AacFileWriter(dir / "no" / "such" / "x.m4a", 16000), AudioError);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
