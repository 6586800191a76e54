#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceTranscription.hpp"

namespace vocalith {

// Recognition of up to 1800 feature frames: one encoder pass to CTC logits, greedy decoding, and the
// model's <|name|> tags read off the text. The models and query ids never change after construction and
// predictions are safe from several threads, so calls need no serialising.
class SenseVoiceManager {
public:
    SenseVoiceManager(SenseVoiceModels models, int32_t language, int32_t textNorm);
    static SenseVoiceManager load(const SenseVoiceEncoderPrecision& precision,
                                  const DownloadProgressHandler& progressHandler = {});

    std::string transcribe(const std::filesystem::path& audioURL) const;
    std::string transcribe(std::span<const float> audio) const;
    SenseVoiceTranscription transcribeDetailed(std::span<const float> audio) const;

    // The tags of a raw decoded text, the text without them, and the language among them.
    static SenseVoiceTranscription splitTags(const std::string& raw);

private:
    std::pair<platform::ml::MultiArray, int64_t> runEncoder(const platform::ml::MultiArray& features) const;
    std::string decodeRaw(const platform::ml::MultiArray& logits, int64_t validFrames) const;

    SenseVoiceModels models_;
    int32_t language_;
    int32_t textNorm_;
};

}  // namespace vocalith
