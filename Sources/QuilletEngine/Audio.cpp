/*
 * Checks, decodes and writes audio files through the platform reader and AAC writer, turning their
 * errors into EngineError kinds. Decoding opens a reader set to 16 kHz float mono and pulls blocks
 * of 65,536 frames, either streaming them to a callback or gathering them into one capped vector.
 * Writing stages the output in a StagedFile, lets the producer push samples through an Emit
 * callback that cuts them into pieces of 16,000, and commits only once encoding has finished. A
 * WAV file gets a zero-length header first and the real one written over it at offset 0 at the
 * end.
 */
#include "QuilletEngine/Audio.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <system_error>

#include "Platform/Audio/AacFileWriter.hpp"
#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/SignalCleanup.hpp"
#include "QuilletEngine/StagedFile.hpp"
#include "QuilletEngine/TrackWriter.hpp"

namespace quillet::Audio {

namespace {

using platform::audio::AudioError;
using platform::audio::AudioFileReader;
using platform::audio::AudioFormat;

constexpr std::int64_t blockFrames = 65'536;
// Emitted spans are converted in pieces of this many samples, so the conversion buffers stay
// bounded however large a span the producer hands over.
constexpr std::size_t writePiece = 16'000;
constexpr int aacBitRate = 32'000;
// The most samples one whole-file decode may hold (a 32-bit frame count).
constexpr std::int64_t maxInMemorySamples = std::numeric_limits<std::uint32_t>::max();

std::string fileName(const std::filesystem::path& url) {
    return url.filename().string();
}

// A failed conversion or any other decode failure is the input's fault and names the file; an
// unavailable backend is a processing failure instead.
EngineError decodeError(const std::filesystem::path& url, const AudioError& error) {
    switch (error.kind()) {
        case AudioError::Kind::conversionFailed:
            return EngineError::inputUnreadable("Could not resample " + fileName(url) + ": " + error.what());
        case AudioError::Kind::backendUnavailable:
            return EngineError::processingFailed(error.what());
        default:
            return EngineError::inputUnreadable("Cannot decode " + fileName(url) + ": " + error.what());
    }
}

// Only a regular file is audio: opening a FIFO would wait for a writer for ever, and a folder or a
// device is nothing to decode.
void requireRegularFile(const std::filesystem::path& url) {
    struct stat info {};
    // When stat itself fails, nothing is thrown here; the reader opened next reports the problem.
    if (::stat(url.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        throw EngineError::inputUnreadable("Cannot decode " + fileName(url) + ": Not a regular file");
    }
}

// Opens the file for decoding to the engine's sample format.
std::unique_ptr<AudioFileReader> openDecoder(const std::filesystem::path& url) {
    requireRegularFile(url);
    std::unique_ptr<AudioFileReader> reader;
    try {
        reader = std::make_unique<AudioFileReader>(url);
    } catch (const AudioError& error) {
        throw decodeError(url, error);
    }
    try {
        // Any failure here other than a missing backend means this file's format cannot be
        // converted to the engine's.
        reader->setOutputFormat(AudioFormat::floatMono(sampleRate));
    } catch (const AudioError& error) {
        if (error.kind() == AudioError::Kind::backendUnavailable) throw decodeError(url, error);
        throw EngineError::inputUnreadable("Unsupported audio format in " + fileName(url));
    }
    return reader;
}

// Reads the next block; 0 at the end. A failure anywhere in the file is an error, never a quiet end.
std::int64_t readBlock(AudioFileReader& reader, std::vector<float>& block) {
    float* channel = block.data();
    try {
        // The reader takes an array of channel pointers; mono output needs just one.
        return reader.read(&channel, static_cast<std::int64_t>(block.size()));
    } catch (const AudioError& error) {
        throw decodeError(reader.path(), error);
    }
}

float clamped(float x) {
    if (std::isnan(x)) return 0.0f;  // a broken sample is silence, not a full-scale click
    return std::clamp(x, -1.0f, 1.0f);
}

EngineError unwritable(const std::filesystem::path& url, const std::string& reason) {
    return EngineError::outputUnwritable("Could not write " + url.string() + ": " + reason);
}

void writeWavFile(StagedFile& file, const std::filesystem::path& url, const Producer& producer) {
    const auto write = [&](const void* data, std::size_t size) {
        try {
            file.writeAll(data, size);
        } catch (const std::system_error& error) {
            throw unwritable(url, error.code().message());
        }
    };
    // The data size is unknown until the producer returns, so a header claiming zero bytes holds
    // the place.
    const auto placeholder = TrackWriter::header(0);
    write(placeholder.data(), placeholder.size());
    std::uint64_t dataBytes = 0;
    std::vector<std::uint8_t> bytes;
    producer([&](std::span<const float> samples) {
        for (std::size_t at = 0; at < samples.size(); at += writePiece) {
            const auto piece = samples.subspan(at, std::min(writePiece, samples.size() - at));
            // Checked before each piece is written, at 2 bytes per sample, so dataBytes never
            // passes TrackWriter::maxDataBytes; a full piece of 16,000 samples adds 32,000 bytes.
            if (dataBytes + piece.size() * 2 > TrackWriter::maxDataBytes) {
                throw EngineError::processingFailed(fileName(url) +
                                                    " would hold more audio than a WAV file can describe");
            }
            bytes.resize(piece.size() * 2);
            for (std::size_t i = 0; i < piece.size(); ++i) {
                // The recording's own rule, so that a cleaned track and the track it came from agree.
                const auto v = static_cast<std::uint16_t>(TrackWriter::pcm16(piece[i]));
                // Low byte first, the little-endian order of 16-bit PCM WAV data.
                bytes[2 * i] = static_cast<std::uint8_t>(v);
                bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            }
            write(bytes.data(), bytes.size());
            dataBytes += bytes.size();
        }
    });
    const auto header = TrackWriter::header(static_cast<std::uint32_t>(dataBytes));
    // pwrite replaces the placeholder at offset 0 without moving the file position. errno is set
    // only when the result is -1, so a short write is reported as EIO.
    const ssize_t written = ::pwrite(file.descriptor(), header.data(), header.size(), 0);
    if (written != static_cast<ssize_t>(header.size())) {
        throw unwritable(url, std::generic_category().message(written < 0 ? errno : EIO));
    }
}

void writeAacFile(StagedFile& file, const std::filesystem::path& url, const Producer& producer) {
    // The AAC writer is handed the staged path rather than our descriptor, so the descriptor is
    // closed first.
    file.closeDescriptor();
    try {
        platform::audio::AacFileWriter writer(file.temporaryPath(), sampleRate, aacBitRate);
        // The writer stages its own file beside ours; a signal must take that one away too.
        const SignalCleanup cleanup(writer.temporaryPath());
        std::vector<float> piece;
        producer([&](std::span<const float> samples) {
            for (std::size_t at = 0; at < samples.size(); at += writePiece) {
                const std::size_t n = std::min(writePiece, samples.size() - at);
                piece.resize(n);
                // Unlike the WAV path, which relies on pcm16, this path clamps here and turns NaN
                // into 0.
                std::transform(samples.begin() + at, samples.begin() + at + n, piece.begin(), clamped);
                writer.write(piece.data(), static_cast<std::int64_t>(n));
            }
        });
        // finish() sits inside the try, so an encoder failure at the very end is mapped like any
        // other.
        writer.finish();
    } catch (const AudioError& error) {
        // Open and I/O failures mean the destination cannot be written; anything else is an
        // encoding failure.
        if (error.kind() == AudioError::Kind::ioFailed || error.kind() == AudioError::Kind::openFailed) {
            throw unwritable(url, error.what());
        }
        throw EngineError::processingFailed("Could not encode " + fileName(url) + ": " + error.what());
    }
}

}  // namespace

std::filesystem::path checkReadable(const std::string& path) {
    const std::filesystem::path url(path);
    std::error_code error;
    // With an error_code, exists() also yields false when the check itself fails, so that case is
    // reported as "No such file" too.
    if (!std::filesystem::exists(url, error)) throw EngineError::inputUnreadable("No such file: " + path);
    requireRegularFile(url);
    try {
        // The probe only proves the file opens as audio and is discarded at once.
        AudioFileReader probe(url);
    } catch (const AudioError& failure) {
        throw decodeError(url, failure);
    }
    return url;
}

void forEachBlock(const std::filesystem::path& url, const std::function<void(std::span<const float>)>& body) {
    const auto reader = openDecoder(url);
    std::vector<float> block(blockFrames);
    for (;;) {
        const std::int64_t got = readBlock(*reader, block);
        // A count of 0 or less ends the stream; read errors have already been thrown by readBlock.
        if (got <= 0) return;
        // Only the first `got` frames are this read's; the rest of the reused block may hold older
        // samples.
        body(std::span<const float>(block.data(), static_cast<std::size_t>(got)));
    }
}

std::vector<float> monoSamples(const std::filesystem::path& url) {
    const auto reader = openDecoder(url);
    const auto tooLong = [&] {
        return EngineError::processingFailed(fileName(url) + " is too long to decode into memory");
    };
    std::vector<float> samples;
    try {
        // Expected samples are the file's frame count scaled by 16,000 over its native rate, plus
        // 1024 of slack. For example, 60 s at 48 kHz is 2,880,000 frames, giving 961,024. A length
        // or rate of 0 skips this early check.
        if (reader->length() > 0 && reader->processingFormat().sampleRate > 0) {
            const double expected = std::ceil(sampleRate / reader->processingFormat().sampleRate *
                                              static_cast<double>(reader->length())) +
                                    1024;
            if (expected > static_cast<double>(maxInMemorySamples)) throw tooLong();
            // The length is the file's claim: reserve no more than its size makes plausible.
            samples.reserve(static_cast<std::size_t>(reader->reservationHint()) + 1024);
        }
        std::vector<float> block(blockFrames);
        for (;;) {
            const std::int64_t got = readBlock(*reader, block);
            if (got <= 0) break;
            // Checked again as data arrives, since the declared length may be absent or not match
            // what actually decodes.
            if (static_cast<std::int64_t>(samples.size()) + got > maxInMemorySamples) throw tooLong();
            samples.insert(samples.end(), block.begin(), block.begin() + got);
        }
    } catch (const std::bad_alloc&) {
        throw EngineError::processingFailed("Could not allocate an audio buffer");
    }
    return samples;
}

void write(const std::filesystem::path& url, FileFormat format, const Producer& producer) {
    std::optional<StagedFile> file;
    try {
        // The StagedFile works on an absolute path, while error messages quote `url` as given.
        file.emplace(std::filesystem::absolute(url));
    } catch (const std::system_error& error) {
        throw unwritable(url, error.code().message());
    }
    // Every format other than wav is written as AAC.
    if (format == FileFormat::wav) {
        writeWavFile(*file, url, producer);
    } else {
        writeAacFile(*file, url, producer);
    }
    // Reached only when the producer and encoder returned normally; an exception from either skips
    // the commit, so nothing is renamed into place.
    try {
        file->commit();
    } catch (const std::system_error& error) {
        throw unwritable(url, error.code().message());
    }
}

}  // namespace quillet::Audio
