#include "QuilletEngine/Audio.hpp"

#include <system_error>

#include "QuilletEngine/EngineError.hpp"

namespace quillet::Audio {

namespace {

[[noreturn]] void decoderMissing() {
    throw EngineError::internal("Audio decoding is not available in this build yet");
}

}  // namespace

std::filesystem::path checkReadable(const std::string& path) {
    const std::filesystem::path url(path);
    std::error_code error;
    if (!std::filesystem::exists(url, error)) throw EngineError::inputUnreadable("No such file: " + path);
    decoderMissing();
}

void forEachBlock(const std::filesystem::path&, const std::function<void(std::span<const float>)>&) {
    decoderMissing();
}

std::vector<float> monoSamples(const std::filesystem::path&) { decoderMissing(); }

void write(const std::filesystem::path&, FileFormat, const Producer&) { decoderMissing(); }

}  // namespace quillet::Audio
