/*
 * Runs the echo command. It decodes the microphone and system tracks, refuses an output path that
 * would overwrite either, measures the lag points between them, and writes the cleaned microphone.
 * It reports the absolute output path, the median lag, the reduction and the wall time in whole
 * milliseconds.
 */
#include "QuilletEngine/Echo+Command.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>

#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/Engine.hpp"
#include "QuilletEngine/Echo.hpp"
#include "QuilletEngine/SampleFile.hpp"

namespace quillet {

EchoResult cleanMic(const Args& args) {
    const auto start = std::chrono::steady_clock::now();

    const auto micUrl = Audio::checkReadable(args.required("--mic"));
    const auto mic = SampleFile::decoding(micUrl);
    const auto systemUrl = Audio::checkReadable(args.required("--system"));
    const auto system = SampleFile::decoding(systemUrl);
    const std::filesystem::path out(args.required("--out"));
    refuseWritingOverInputs(args, "--out", {micUrl, systemUrl});

    const std::vector<Echo::LagPoint> points = Echo::lagPoints(*mic, *system);
    const Echo::CleanedFile cleaned = Echo::clean(mic, system, points, out);

    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    EchoResult result;
    result.path = absolutePath(out).string();
    result.lagMs = cleaned.result.lagMs;
    result.reductionDb = cleaned.result.reductionDb;
    // The elapsed time covers decoding, lag measurement and writing.
    result.processingMs = std::llround(elapsed.count() * 1000.0);
    return result;
}

}  // namespace quillet
