// The floor of the engine's model cost: its committed models called directly through platform::ml (the
// same TorchScript backend, threads and allocator settings as the engine), over the windows the engine
// plans and in the stacks it makes, with nothing else. engine_model_cost_bench.py runs it beside the
// engine; a job list runs in one process, loading each model set once, as one engine command does.
//
//   quillet_model_floor --models DIR [--transcribe WAV[:WINDOWS]]... [--diarize WAV[:EMBEDDINGS]]...
//
// - transcribe: Preprocessor and Encoder over the chunk plan (239,360 samples every 207,360, until a chunk
//   reaches the end, none starting after the last sound), each window zero-padded to 240,000 samples;
//   given WINDOWS (the engine's own count), that many windows: the plan's, then full windows spread over
//   the recording for those the engine encodes beyond its plan. The decoder and joint calls per frame
//   are left out.
// - diarize: Segmentation and FBank over 10 s windows every 2 s while a window starts inside the audio,
//   in stacks of the backend's preferred batch, and EMBEDDINGS Embedding calls (the engine's own count;
//   one per window when not given) on those windows' features and speaker weights in turn.
// Prints one JSON line: the windows and calls made, the transcription plan's windows, and the processor
// time spent inside the calls.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/AllocatorSettings.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace {

namespace ml = platform::ml;

double modelFloorProcessSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A 16 kHz mono WAV file (16-bit integer or 32-bit float samples) read window by window, as the engine's
// disk-backed source reads it, never whole.
class ModelFloorWav {
  public:
    explicit ModelFloorWav(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
        unsigned char header[12];
        if (::pread(fd_, header, 12, 0) != 12 || std::memcmp(header, "RIFF", 4) != 0 ||
            std::memcmp(header + 8, "WAVE", 4) != 0) {
            throw std::runtime_error(path + ": not a WAV file");
        }
        int64_t offset = 12;
        int format = 0, channels = 0, rate = 0, bits = 0;
        for (int chunks = 0; chunks < 64; ++chunks) {
            unsigned char chunk[8];
            if (::pread(fd_, chunk, 8, offset) != 8) break;
            const uint32_t size =
                chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<uint32_t>(chunk[7]) << 24;
            if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
                unsigned char fmt[16];
                if (::pread(fd_, fmt, 16, offset + 8) != 16) break;
                format = fmt[0] | fmt[1] << 8;
                channels = fmt[2] | fmt[3] << 8;
                rate = fmt[4] | fmt[5] << 8 | fmt[6] << 16 | fmt[7] << 24;
                bits = fmt[14] | fmt[15] << 8;
            } else if (std::memcmp(chunk, "data", 4) == 0) {
                dataOffset_ = offset + 8;
                float_ = format == 3 && bits == 32;
                const int width = float_ ? 4 : 2;
                if (channels != 1 || rate != 16000 || !(float_ || (format == 1 && bits == 16))) {
                    throw std::runtime_error(path + ": expected 16 kHz mono 16-bit or float samples");
                }
                samples_ = size / width;
                return;
            }
            offset += 8 + size + (size & 1);
        }
        throw std::runtime_error(path + ": no data chunk");
    }
    ~ModelFloorWav() { ::close(fd_); }
    ModelFloorWav(const ModelFloorWav&) = delete;
    ModelFloorWav& operator=(const ModelFloorWav&) = delete;

    int64_t samples() const { return samples_; }

    // Reads [start, start + count) into `out`, zero past the end; returns the samples that exist.
    int64_t read(int64_t start, int64_t count, float* out) const {
        std::fill(out, out + count, 0.0f);
        const int64_t n = std::max<int64_t>(0, std::min(count, samples_ - start));
        if (n == 0) return 0;
        if (float_) {
            if (::pread(fd_, out, static_cast<size_t>(n) * 4, dataOffset_ + start * 4) != n * 4)
                throw std::runtime_error("short read");
        } else {
            raw_.resize(static_cast<size_t>(n));
            if (::pread(fd_, raw_.data(), static_cast<size_t>(n) * 2, dataOffset_ + start * 2) != n * 2) {
                throw std::runtime_error("short read");
            }
            for (int64_t i = 0; i < n; ++i)
                out[i] = static_cast<float>(raw_[static_cast<size_t>(i)]) / 32768.0f;
        }
        return n;
    }

  private:
    int fd_;
    int64_t dataOffset_ = 0;
    int64_t samples_ = 0;
    bool float_ = false;
    mutable std::vector<int16_t> raw_;
};

struct ModelFloorTally {
    int64_t windows = 0;
    int64_t calls = 0;
    double seconds = 0;
};

// Runs a prediction and adds its processor time to the tally.
ml::FeatureProvider modelFloorCall(const ml::Model& model, const ml::FeatureProvider& inputs,
                                   ModelFloorTally& tally) {
    const double began = modelFloorProcessSeconds();
    auto output = model.prediction(inputs);
    tally.seconds += modelFloorProcessSeconds() - began;
    ++tally.calls;
    return output;
}

// Runs `windows` windows (the plan's when negative): the plan's first, then as many more as the engine
// encoded beyond its plan (seam repairs, retries), full windows spread evenly over the recording.
void modelFloorTranscribe(const std::filesystem::path& folder, const ModelFloorWav& audio, int64_t windows,
                          ModelFloorTally& tally, int64_t& planned) {
    static std::shared_ptr<ml::Model> preprocessor, encoder;
    if (!preprocessor) {
        preprocessor = ml::Model::load(folder / "Preprocessor.mlmodelc");
        encoder = ml::Model::load(folder / "Encoder.mlmodelc");
    }
    constexpr int64_t window = 240000, chunk = 239360, stride = 207360;
    ml::MultiArray signal({1, window}, ml::DataType::float32);
    ml::MultiArray length({1}, ml::DataType::int32);
    const auto encode = [&](int64_t start) {
        const int64_t real = audio.read(start, chunk, signal.data<float>());
        std::fill(signal.data<float>() + chunk, signal.data<float>() + window, 0.0f);
        length.data<int32_t>()[0] = static_cast<int32_t>(real);
        const auto mel =
            modelFloorCall(*preprocessor, {{"audio_signal", signal}, {"audio_length", length}}, tally);
        modelFloorCall(*encoder,
                       {{"mel", mel.multiArray("mel")}, {"mel_length", mel.multiArray("mel_length")}}, tally);
        ++tally.windows;
    };
    // Where the last sound ends: a chunk that would start after it is not decoded.
    int64_t speechEnd = audio.samples();
    std::vector<float> block(1280);
    for (int64_t end = audio.samples(); end > 1280; end -= 1280) {
        const int64_t n = audio.read(end - 1280, 1280, block.data());
        float sum = 0;
        for (int64_t i = 0; i < n; ++i) sum += block[static_cast<size_t>(i)] * block[static_cast<size_t>(i)];
        if (std::sqrt(sum / 1280.0f) >= 0.0005f) break;
        speechEnd = end - 1280;
    }
    std::vector<int64_t> plan;
    for (int64_t start = 0; start < audio.samples(); start += stride) {
        if (start + chunk >= audio.samples() && start >= speechEnd) break;
        plan.push_back(start);
        if (start + chunk >= audio.samples()) break;
    }
    planned += static_cast<int64_t>(plan.size());
    if (windows < 0) windows = static_cast<int64_t>(plan.size());
    const int64_t fromPlan = std::min(windows, static_cast<int64_t>(plan.size()));
    for (int64_t i = 0; i < fromPlan; ++i) encode(plan[static_cast<size_t>(i)]);
    const int64_t extra = windows - fromPlan;
    const int64_t lastStart = std::max<int64_t>(0, audio.samples() - chunk);
    for (int64_t i = 0; i < extra; ++i) {
        encode(std::min(lastStart, (2 * i + 1) * audio.samples() / (2 * extra)) / 1280 * 1280);
    }
}

void modelFloorDiarize(const std::filesystem::path& folder, const ModelFloorWav& audio, int64_t embeddings,
                       ModelFloorTally& tally) {
    static std::shared_ptr<ml::Model> segmentation, fbank, embedding;
    if (!segmentation) {
        segmentation = ml::Model::load(folder / "Segmentation.mlmodelc");
        fbank = ml::Model::load(folder / "FBank.mlmodelc");
        embedding = ml::Model::load(folder / "Embedding.mlmodelc");
    }
    constexpr int64_t window = 160000, step = 32000, frames = 500;
    const int64_t batch = std::max<int64_t>(1, segmentation->preferredBatchLimit().value_or(4));
    std::vector<int64_t> starts;
    for (int64_t start = 0; start < audio.samples(); start += step) starts.push_back(start);
    const auto windows = static_cast<int64_t>(starts.size());
    if (embeddings < 0) embeddings = windows;
    // Each stack's embedding calls follow it, on its windows' features and first speaker's weights, as
    // many as their share of the engine's count: nothing outlives its stack, as in the engine's extractor.
    int64_t made = 0;
    ml::MultiArray one({1, 1, 80, 998}, ml::DataType::float32);
    ml::MultiArray weights({1, frames}, ml::DataType::float32);
    for (int64_t first = 0; first < windows; first += batch) {
        const int64_t n = std::min(batch, windows - first);
        ml::MultiArray stack({n, 1, window}, ml::DataType::float32);
        for (int64_t i = 0; i < n; ++i)
            audio.read(starts[static_cast<size_t>(first + i)], window, stack.data<float>() + i * window);
        const auto segments =
            modelFloorCall(*segmentation, {{"audio", stack}}, tally).multiArray("segments").toFloats();
        const auto fbanks =
            modelFloorCall(*fbank, {{"audio", stack}}, tally).multiArray("fbank_features").toFloats();
        tally.windows += n;
        const auto featureCount = static_cast<int64_t>(fbanks.size()) / n;
        const auto classes = static_cast<int64_t>(segments.size()) / (n * frames);
        if (featureCount != one.count() || classes < 2)
            throw std::runtime_error("unexpected diarizer model outputs");
        for (int64_t i = 0; i < n; ++i) {
            const int64_t due = (first + i + 1) * embeddings / windows;
            if (made >= due) continue;
            std::memcpy(one.data<float>(), fbanks.data() + i * featureCount,
                        static_cast<size_t>(featureCount) * sizeof(float));
            const float* row = segments.data() + i * frames * classes;
            for (int64_t f = 0; f < frames; ++f) weights.data<float>()[f] = std::exp(row[f * classes + 1]);
            for (; made < due; ++made)
                modelFloorCall(*embedding, {{"fbank_features", one}, {"weights", weights}}, tally);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The engine's own allocator settings, made at its start for the same reason.
    platform::ml::retainFreedMemory();
    std::filesystem::path models;
    std::vector<std::pair<std::string, std::string>> jobs;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--models")
            models = argv[i + 1];
        else if (flag == "--transcribe" || flag == "--diarize")
            jobs.emplace_back(flag.substr(2), argv[i + 1]);
        else {
            std::fprintf(stderr, "quillet_model_floor: unknown argument %s\n", flag.c_str());
            return 2;
        }
    }
    if (models.empty() || jobs.empty()) {
        std::fprintf(stderr,
                     "usage: quillet_model_floor --models DIR [--transcribe WAV[:WINDOWS]]... "
                     "[--diarize WAV[:EMBEDDINGS]]...\n");
        return 2;
    }
    try {
        ModelFloorTally transcribe, diarize;
        int64_t planned = 0;
        for (const auto& [kind, argument] : jobs) {
            // WAV or WAV:COUNT, the count in decimal digits (a path may hold colons of its own).
            const auto colon = argument.rfind(':');
            const bool counted = colon != std::string::npos && colon + 1 < argument.size() &&
                                 argument.find_first_not_of("0123456789", colon + 1) == std::string::npos;
            const std::string path = counted ? argument.substr(0, colon) : argument;
            const int64_t count = counted ? std::stoll(argument.substr(colon + 1)) : -1;
            if (kind == "transcribe") {
                modelFloorTranscribe(models / "parakeet-tdt-0.6b-v3", ModelFloorWav(path), count, transcribe,
                                     planned);
            } else {
                modelFloorDiarize(models / "speaker-diarization", ModelFloorWav(path), count, diarize);
            }
        }
        std::printf(
            "{\"windows\": %lld, \"calls\": %lld, \"computeSeconds\": %.3f, \"transcribeWindows\": %lld, "
            "\"plannedWindows\": %lld, \"diarizeWindows\": %lld}\n",
            static_cast<long long>(transcribe.windows + diarize.windows),
            static_cast<long long>(transcribe.calls + diarize.calls), transcribe.seconds + diarize.seconds,
            static_cast<long long>(transcribe.windows), static_cast<long long>(planned),
            static_cast<long long>(diarize.windows));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillet_model_floor: %s\n", error.what());
        return 1;
    }
    return 0;
}
