/*
 * Runs the echo cancellation into a WAV file and returns the cancellation's result with a track of
 * the cleaned audio: the microphone itself when there are no lag points, otherwise a new
 * SampleFile filled piece by piece as the file is written.
 */
#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/Echo.hpp"
#include "QuilletEngine/SampleFile.hpp"

namespace quillet::Echo {

CleanedFile clean(const std::shared_ptr<SampleFile>& mic, const std::shared_ptr<SampleFile>& reference,
                  const std::vector<LagPoint>& points, const std::filesystem::path& wav) {
    if (points.empty()) {
        // Without points cancel() copies the microphone through in large pieces; nothing new to keep.
        CleanedFile cleaned{{}, mic};
        Audio::writeWav(wav, [&](const Audio::Emit& emit) {
            cancel(*mic, *reference, points, [&](const std::vector<float>& piece) { emit(piece); });
        });
        return cleaned;
    }
    CleanedFile cleaned{{}, std::make_shared<SampleFile>()};
    Audio::writeWav(wav, [&](const Audio::Emit& emit) {
        // Each piece goes to the file and to the new track in the same order, so both hold the
        // same samples.
        cleaned.result = cancel(*mic, *reference, points, [&](const std::vector<float>& piece) {
            emit(piece);
            cleaned.track->append(piece);
        });
    });
    return cleaned;
}

}  // namespace quillet::Echo
