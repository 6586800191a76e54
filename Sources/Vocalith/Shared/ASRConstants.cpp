/*
 * Helpers over the ASR constants: the set of sentence-final marks, word-boundary replacement,
 * encoder-frame and minimum-sample counts, and the vocabulary ids whose pieces are punctuation.
 */
#include "Vocalith/Shared/ASRConstants.hpp"

#include <cmath>
#include <string_view>

namespace vocalith::ASRConstants {

const std::set<std::string>& sentenceFinalPunctuation() {
    // Three ASCII marks plus three more given as Unicode escapes.
    static const std::set<std::string> marks{".", "?", "!", "\u3002", "\uFF1F", "\uFF01"};
    return marks;
}

std::string replacingWordBoundaries(std::string_view text) {
    const std::string_view mark = sentencePieceWordBoundary;
    std::string replaced;
    replaced.reserve(text.size());
    // Scans bytes. The multi-byte boundary mark becomes one space, so the result can be shorter
    // than the input.
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at, mark.size()) == mark) {
            replaced += ' ';
            at += mark.size();
        } else {
            replaced += text[at++];
        }
    }
    return replaced;
}

int64_t calculateEncoderFrames(int64_t samples) {
    // Rounds up, so 1281 samples give 2 frames and 0 samples give 0.
    return static_cast<int64_t>(std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

int64_t minimumRequiredSamples(int64_t rate) {
    // At 16000 Hz this is 16000 × 0.3 = 4800 samples.
    return static_cast<int64_t>(static_cast<double>(rate) * minimumAudioDurationSeconds);
}

std::unordered_set<int64_t> punctuationTokenIds(const std::unordered_map<int64_t, std::string>& vocabulary) {
    const std::string_view mark = sentencePieceWordBoundary;
    std::unordered_set<int64_t> ids;
    for (const auto& [id, piece] : vocabulary) {
        std::string_view text = piece;
        // Strips at most one prefix, trying the boundary mark before a plain space.
        if (text.starts_with(mark)) text.remove_prefix(mark.size());
        else if (text.starts_with(' ')) text.remove_prefix(1);
        if (sentenceFinalPunctuation().contains(std::string(text))) ids.insert(id);
    }
    return ids;
}

}  // namespace vocalith::ASRConstants
