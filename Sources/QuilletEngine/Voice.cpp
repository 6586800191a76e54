/*
 * Returns the speaker embedding of a clip's main voice. The diarizer runs over the decoded input,
 * the speaker with the most speech seconds is chosen, and that speaker's embedding is returned
 * with the speech time in milliseconds. No speech at all, or no embedding for the chosen speaker,
 * throws no_speech.
 */
#include "QuilletEngine/Voice.hpp"

#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/Diarization.hpp"
#include "QuilletEngine/Engine.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Models.hpp"
#include "QuilletEngine/SampleFile.hpp"
#include "QuilletEngine/Transcriber.hpp"

namespace quillet {

VoiceSample voiceSample(const Args& args, bool allowDownload) {
    const auto input = Audio::checkReadable(args.required("--input"));
    refuseWritingOverInputs(args, "--output", {input});
    const Diarization diarization = ModelStore::loadDiarizer(allowDownload);
    const auto clip = SampleFile::decoding(input);
    const Diarization::Pass pass = diarization.run(clip, std::nullopt);

    const auto noSpeech = [] { return EngineError::noSpeech("No voice in the recording."); };
    if (pass.speechSeconds.empty()) throw noSpeech();
    // Speakers in order of first turn, so an exact tie goes to the one who spoke first.
    std::optional<std::string> main;
    double most = 0;
    // Speakers without a speech-seconds entry are skipped; the strict `>` keeps the earlier
    // speaker on a tie.
    for (const std::string& speaker : pass.speakers()) {
        const auto seconds = pass.speechSeconds.find(speaker);
        if (seconds == pass.speechSeconds.end()) continue;
        if (!main || seconds->second > most) {
            main = speaker;
            most = seconds->second;
        }
    }
    // The chosen speaker must also have an embedding, or the clip counts as having no voice.
    const auto embedding = pass.embeddings.find(*main);
    if (embedding == pass.embeddings.end()) throw noSpeech();
    VoiceSample sample;
    sample.embedding = embedding->second;
    sample.speechMs = roundedMs(most);
    return sample;
}

}  // namespace quillet
