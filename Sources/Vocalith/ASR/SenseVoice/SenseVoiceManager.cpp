/*
 * Runs SenseVoice recognition. Audio, from a file or raw samples, goes through the preprocessor to
 * features. The features are cut to at most maxFrames, padded to a bucket size and passed to the
 * encoder with the language and text-normalisation ids. The encoder's CTC logits are decoded
 * greedily: argmax per position, collapse repeats, drop blank. The <|...|> tags are then split
 * from the text, and a known language tag becomes the language.
 */
#include "Vocalith/ASR/SenseVoice/SenseVoiceManager.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoder.hpp"
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"
#include "Vocalith/ASR/Shared/SpeechInputs.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"

namespace vocalith {

namespace ml = platform::ml;
namespace cfg = SenseVoiceConfig;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("SenseVoiceManager");
    return instance;
}

}  // namespace

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, int32_t language, int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {
    // Rejected here so that later calls can dereference both models without checks.
    if (!models_.preprocessor || !models_.encoder) throw std::invalid_argument("SenseVoiceManager needs both of its models");
}

SenseVoiceManager SenseVoiceManager::load(const SenseVoiceEncoderPrecision& precision,
                                          const DownloadProgressHandler& progressHandler) {
    return SenseVoiceManager(SenseVoiceModels::downloadAndLoad(precision, progressHandler), cfg::defaultLanguage,
                             cfg::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) const {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribeDetailed(samples).text;
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) const { return transcribeDetailed(audio).text; }

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(std::span<const float> audio) const {
    const ml::MultiArray features =
        SpeechInputs::runPreprocessor(*models_.preprocessor, audio, cfg::waveformScale, cfg::featureDim, "SenseVoice");
    const auto [logits, validFrames] = runEncoder(features);
    return splitTags(decodeRaw(logits, validFrames));
}

SenseVoiceTranscription SenseVoiceManager::splitTags(const std::string& raw) {
    SenseVoiceTranscription result;
    std::string text;
    std::size_t i = 0;
    while (i < raw.size()) {
        // A tag is "<|", any run without "|", then "|>"; a "<|" that does not close so is plain text.
        if (raw.compare(i, 2, "<|") == 0) {
            const std::size_t bar = raw.find('|', i + 2);
            if (bar != std::string::npos && bar + 1 < raw.size() && raw[bar + 1] == '>') {
                result.tags.push_back(raw.substr(i + 2, bar - i - 2));
                i = bar + 2;
                continue;
            }
        }
        // Text is copied byte by byte, so multibyte UTF-8 passes through intact.
        text += raw[i++];
    }
    result.text = trimHorizontalWhitespace(text);
    static const std::array<std::string, 6> languages{"zh", "en", "yue", "ja", "ko", "nospeech"};
    const auto known = std::find_if(result.tags.begin(), result.tags.end(), [](const std::string& tag) {
        return std::find(languages.begin(), languages.end(), tag) != languages.end();
    });
    // The first tag found in the language list wins. Otherwise the first tag is used, and with no
    // tags the language keeps its default.
    if (known != result.tags.end()) {
        result.language = *known;
    } else if (!result.tags.empty()) {
        result.language = result.tags.front();
    }
    return result;
}

std::pair<ml::MultiArray, int64_t> SenseVoiceManager::runEncoder(const ml::MultiArray& features) const {
    // The bucket is picked from the clamped count, so it never exceeds 1800. For example, 300
    // frames use bucket 512, with speech_lengths 300.
    int64_t frames = features.shape()[1];
    if (frames > cfg::maxFrames) {
        logger().warning("Audio exceeds max length; truncating " + std::to_string(frames) + " \u2192 " +
                         std::to_string(cfg::maxFrames) + " frames");
        frames = cfg::maxFrames;
    }
    const ml::MultiArray speech =
        SpeechInputs::paddedSpeech(features, frames, cfg::pickBucket(frames), cfg::featureDim);
    const ml::FeatureProvider out = models_.encoder->prediction(ml::FeatureProvider{
        {"speech", speech},
        {"speech_lengths", SpeechInputs::int32Scalar(frames)},
        {"language", SpeechInputs::int32Scalar(language_)},
        {"textnorm", SpeechInputs::int32Scalar(textNorm_)}});
    const ml::MultiArray logits = out.multiArray("ctc_logits");
    if (!logits) throw ASRError::processingFailed("SenseVoice encoder produced no `ctc_logits`");
    // The valid positions are the frames plus the query tokens the encoder puts in front; 300
    // frames give 304.
    return {logits, frames + cfg::numQueryTokens};
}

std::string SenseVoiceManager::decodeRaw(const ml::MultiArray& logits, int64_t validFrames) const {
    const ml::Shape& shape = logits.shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("SenseVoice encoder produced `ctc_logits` of shape " +
                                         ml::describeShape(shape) + ", expected [1, positions, vocabulary]");
    }
    // Guards against a valid count past the output's positions.
    const int64_t frames = std::min(shape[1], validFrames);
    std::vector<int64_t> kept;
    // previous starts at -1 and is updated on blanks too, so repeats only merge when adjacent. For
    // example, ids 5 5 0 5 7 keep 5 5 7.
    int64_t previous = -1;
    for (const int64_t id : LogitsArgmax::argmaxPerFrame(logits, frames)) {
        if (id != cfg::blankId && id != previous) kept.push_back(id);
        previous = id;
    }
    return decodeCtcTokenIds(kept, models_.vocabulary);
}

}  // namespace vocalith
