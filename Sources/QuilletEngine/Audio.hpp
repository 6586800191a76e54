#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace quillet {

// The engine's one place for checking, decoding and writing audio files. Decoded audio is always
// 16 kHz mono 32-bit float.
namespace Audio {

inline constexpr int sampleRate = 16000;

using Emit = std::function<void(std::span<const float>)>;
using Producer = std::function<void(const Emit&)>;

enum class FileFormat { wav, aac };

// The path as a file location when it exists and opens as audio; else EngineError "input_unreadable".
std::filesystem::path checkReadable(const std::string& path);

// Decodes the whole file, handing it to `body` block by block. A decoding failure anywhere, the
// middle included, is EngineError "input_unreadable"; whatever `body` throws passes through.
void forEachBlock(const std::filesystem::path& url, const std::function<void(std::span<const float>)>& body);

// The whole file decoded into memory.
std::vector<float> monoSamples(const std::filesystem::path& url);

// Creates `url` and lets the producer emit samples into it (16 kHz mono; 16-bit PCM WAV or 32 kbit/s
// AAC). Samples are clamped to [-1, 1]; NaN becomes silence. The file is written under a temporary
// name and renamed into place only when complete, so the output may name one of the inputs and a
// failure leaves whatever was there before. A file error is EngineError "output_unwritable" quoting
// `url` as given; whatever the producer throws passes through.
void write(const std::filesystem::path& url, FileFormat format, const Producer& producer);
inline void writeWav(const std::filesystem::path& url, const Producer& producer) {
    write(url, FileFormat::wav, producer);
}
inline void writeAac(const std::filesystem::path& url, const Producer& producer) {
    write(url, FileFormat::aac, producer);
}

}  // namespace Audio

}  // namespace quillet
