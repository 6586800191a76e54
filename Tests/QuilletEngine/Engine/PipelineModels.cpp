/*
 * Builds small scripted model bundles that recognise pure tones as words and as speakers, and the
 * audio that drives them, all at 16 kHz. writeAsrModels chains preprocessor, encoder, decoder and
 * joint so that a tone of k × 100 Hz decodes to word k, and writeDiarizerModels splits the same
 * tones into a low and a high speaker. speak mixes those tones into a track made by silence, and
 * filesBelow reads a written tree back for comparison.
 */
#include "PipelineModels.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/ModelRegistry.hpp"

namespace quillet::test {

namespace fs = std::filesystem;
using namespace platform::ml;

namespace {

// With lastAxisFree, every axis but the last is pinned to its size and the last runs from 1 upward
// without limit, e.g. shape {1, 1} gives ranges {1,1} and {1,open}; otherwise the given ranges are
// used as they are.
FeatureDescription feature(const char* name, DataType type, Shape shape, bool lastAxisFree = false,
                           std::vector<FeatureDescription::DimensionRange> ranges = {}) {
    FeatureDescription description;
    description.name = name;
    description.dataType = type;
    description.shape = shape;
    if (lastAxisFree) {
        for (std::size_t i = 0; i + 1 < shape.size(); ++i) description.shapeRange.push_back({shape[i], shape[i]});
        description.shapeRange.push_back({1, std::nullopt});
    } else {
        description.shapeRange = std::move(ranges);
    }
    return description;
}

ModelDescription describe(std::vector<FeatureDescription> inputs, std::vector<FeatureDescription> outputs) {
    ModelDescription description;
    description.inputs = std::move(inputs);
    description.outputs = std::move(outputs);
    return description;
}

// Parent folders are created first so a fresh repo folder can be written into, and binary mode
// keeps the text byte for byte.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

const std::vector<std::string>& pipelineWords() {
    // Word k is a tone of k × 100 Hz: below 400 Hz a low voice, above it a high one.
    static const std::vector<std::string> words{"", "agenda", "budget", "review", "", "", "", "",
                                                "hello", "there", "ready", "numbers", "project"};
    return words;
}

// The search starts at 1 and skips empty slots, so an empty or unknown word throws instead of
// matching level 0 or a gap; "hello" gives 8.
int wordLevel(const std::string& word) {
    const auto& words = pipelineWords();
    for (std::size_t k = 1; k < words.size(); ++k) {
        if (!word.empty() && words[k] == word) return static_cast<int>(k);
    }
    throw std::invalid_argument("no such word: " + word);
}

// Tones reach the right word like this: an 800 Hz tone crosses zero 16 times per 160 samples,
// eight of those sum to 128, and 128 / 16 rounds to 8, so level k comes back as k.
void writeAsrModels(const fs::path& modelsRoot) {
    const fs::path repo = modelsRoot / "parakeet-tdt-0.6b-v3";
    // Per 10 ms: zero crossings (the whole part) plus the peak, below 1 (the fraction).
    BundleBuilder::write(repo / "Preprocessor.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["audio_signal"]
    n = x.size(1) // 160
    y = x[:, : n * 160].reshape(n * 160)
    signs = y < 0
    crossings = torch.cat([torch.zeros([1]), (signs[1:] != signs[:-1]).float()]).reshape(n, 160).sum(1)
    peak = y.reshape(n, 160).abs().amax(1).clamp(0.0, 0.99)
    mel = (crossings + peak).reshape(1, 1, n)
    return {"mel": mel, "mel_length": (inputs["audio_length"] + 159) // 160}
)", describe({feature("audio_signal", DataType::float32, {1, 1}, true), feature("audio_length", DataType::int32, {1})},
             {feature("mel", DataType::float32, {1, 1, 1}, true), feature("mel_length", DataType::int32, {1})}));

    // Per 80 ms frame: its word (crossings / 16, the tone in hundreds of Hz), or 0 when any 10 ms of it
    // peaks below 0.05; channels 1 and 2 hold the two frames before.
    BundleBuilder::write(repo / "Encoder.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = inputs["mel"]
    frames = (mel.size(2) + 7) // 8
    padded = torch.cat([mel, torch.zeros([1, 1, frames * 8 - mel.size(2)])], 2).reshape(frames, 8)
    crossings = padded.floor().sum(1)
    peak = (padded - padded.floor()).amin(1)
    word = torch.where(peak > 0.05, torch.round(crossings / 16.0), torch.zeros_like(peak)).reshape(1, frames)
    before = torch.cat([torch.zeros([1, 1]), word[:, :-1]], 1)
    earlier = torch.cat([torch.zeros([1, 2]), word[:, :-1]], 1)[:, :frames]
    out = torch.stack([word, before, earlier], 1)
    return {"encoder": torch.cat([out, torch.zeros([1, 1021, frames])], 1), "encoder_length": (inputs["mel_length"] + 7) // 8}
)", describe({feature("mel", DataType::float32, {1, 1, 1}, true), feature("mel_length", DataType::int32, {1})},
             {feature("encoder", DataType::float32, {1, 1024, 1}, true), feature("encoder_length", DataType::int32, {1})}));

    // Echoes the last token across 640 channels and hands the state back unchanged; the joint
    // reads only the encoder step, so this output never changes a decision.
    BundleBuilder::write(repo / "Decoder.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    token = inputs["targets"].float().reshape(1, 1, 1)
    return {"decoder": token.repeat(1, 640, 1), "h_out": inputs["h_in"], "c_out": inputs["c_in"]}
)", describe({feature("targets", DataType::int32, {1, 1}), feature("target_length", DataType::int32, {1}),
              feature("h_in", DataType::float32, {2, 1, 640}), feature("c_in", DataType::float32, {2, 1, 640})},
             {feature("decoder", DataType::float32, {1, 640, 1}), feature("h_out", DataType::float32, {2, 1, 640}),
              feature("c_out", DataType::float32, {2, 1, 640})}));

    // A word is emitted once, where it has held for two frames after another, so that a frame mixing two
    // tones never decides.
    BundleBuilder::write(repo / "JointDecisionv3.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    step = inputs["encoder_step"]
    k = int(float(step[0, 0, 0]))
    before = int(float(step[0, 1, 0]))
    earlier = int(float(step[0, 2, 0]))
    token = 8192
    if k >= 1 and k <= 12 and k == before and k != earlier:
        token = k
    return {"token_id": torch.full([1, 1, 1], float(token)),
            "token_prob": torch.full([1, 1, 1], 0.75),
            "duration": torch.full([1, 1, 1], 1.0)}
)", describe({feature("encoder_step", DataType::float32, {1, 1024, 1}), feature("decoder_step", DataType::float32, {1, 640, 1})},
             {feature("token_id", DataType::int32, {1, 1, 1}), feature("token_prob", DataType::float32, {1, 1, 1}),
              feature("duration", DataType::int32, {1, 1, 1})}));

    // Only filled slots get a piece, each prefixed with the U+2581 word-start mark, so the
    // vocabulary holds ids 1 to 3 and 8 to 12.
    std::map<std::int64_t, std::string> pieces;
    const auto& words = pipelineWords();
    for (std::size_t k = 1; k < words.size(); ++k) {
        if (!words[k].empty()) pieces[static_cast<std::int64_t>(k)] = "\u2581" + words[k];
    }
    writeText(repo / "parakeet_vocab.json", parakeetVocabularyJson(pieces));
}

// The segmentation labels 200 ms frames, the filter bank and embedding turn weighted zero-crossing
// rates into a one-number voice, and the PLDA step scales it.
void writeDiarizerModels(const fs::path& modelsRoot) {
    const fs::path repo = modelsRoot / "speaker-diarization";
    // Ten seconds at 16 kHz; every diarizer model takes exactly this many samples.
    constexpr int64_t window = 160000;
    // Local speaker 0 for a low tone, 1 for a high one, nothing for a quiet 200 ms frame.
    BundleBuilder::write(repo / "Segmentation.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["audio"]
    n = x.size(0)
    frames = x.reshape(n, 50, 3200)
    rms = frames.pow(2).mean(2).sqrt()
    signs = frames < 0
    rate = (signs[:, :, 1:] != signs[:, :, :-1]).float().sum(2) / 3199.0
    cls = torch.where(rms < 0.01, torch.zeros_like(rate), torch.where(rate < 0.05, torch.ones_like(rate), torch.full_like(rate, 2.0)))
    scores = torch.zeros([n, 50, 7]).scatter(2, cls.long().unsqueeze(2), 8.0)
    return {"segments": scores}
)", describe({feature("audio", DataType::float32, {1, 1, window}, false, {{1, 32}, {1, 1}, {window, window}})},
             {feature("segments", DataType::float32, {1, 50, 7}, false, {{1, 32}, {50, 50}, {7, 7}})}));

    // Per 10 ms frame: its zero-crossing rate, and 1 where it holds any sound.
    BundleBuilder::write(repo / "FBank.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = torch.cat([inputs["audio"].reshape(160000), torch.zeros([240])])
    frames = x.unfold(0, 400, 160)
    signs = frames < 0
    rate = (signs[:, 1:] != signs[:, :-1]).float().sum(1) / 399.0
    sound = (frames.abs().amax(1) > 0).float()
    return {"fbank_features": torch.stack([rate, sound]).reshape(1, 1, 2, 1000)}
)", describe({feature("audio", DataType::float32, {1, 1, window})},
             {feature("fbank_features", DataType::float32, {1, 1, 2, 1000})}));

    // The weighted mean rate (measured from a silent frame's, which undoes the pipeline's re-centring)
    // as (40 rate - 2, 1): about (-1, 1) for the low tone and (4, 1) for the high one.
    BundleBuilder::write(repo / "Embedding.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    f = inputs["fbank_features"].reshape(2, 1000)
    w = inputs["weights"].reshape(50)
    flags = f[1]
    offset = 0.0
    if float(flags.max() - flags.min()) > 0.5:
        offset = float(f[0][int(torch.argmin(flags))])
    rates = (f[0] - offset).reshape(50, 20)
    total = float(w.sum()) * 20.0
    value = 0.0
    if total > 0:
        value = 40.0 * float((w.unsqueeze(1) * rates).sum()) / total - 2.0
    out = torch.zeros([1, 256])
    out[0, 0] = value
    out[0, 1] = 1.0
    return {"embedding": out}
)", describe({feature("fbank_features", DataType::float32, {1, 1, 2, 1000}), feature("weights", DataType::float32, {1, 50})},
             {feature("embedding", DataType::float32, {1, 256})}));

    // Keeps the first 128 values scaled by ten, for batches of 1 to 32; only value 0 and the
    // constant 1 beside it carry anything.
    BundleBuilder::write(repo / "PldaRho.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"rho": inputs["embedding"][:, :128] * 10.0}
)", describe({feature("embedding", DataType::float32, {1, 256}, false, {{1, 32}, {256, 256}})},
             {feature("rho", DataType::float32, {1, 128}, false, {{1, 32}, {128, 128}})}));

    // The revision marker written next holds the mapped revision and a newline.
    writeText(repo / "plda-parameters.json", pldaParametersJson());
    // The cache holds the diarizer only at the revision the library pins.
    const auto& diarizer = vocalith::Repo::diarizer;
    writeText(repo / std::string(vocalith::ModelCache::revisionMarkerName),
              vocalith::ModelRegistry::mapRevision(diarizer.remotePath(), diarizer.revision()) + "\n");
}

// Keys are paths relative to the folder with forward slashes, and values are raw bytes;
// directories are skipped, and the sorted map lets two trees compare equal regardless of walk
// order.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[fs::relative(entry.path(), folder).generic_string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

// The sample count is truncated, so 0.00001 s gives no samples.
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f); }

// Words are added onto what is already there, so overlapping words mix; the phase follows each
// sample's absolute time, and samples past the track's end are dropped.
void speak(std::vector<float>& track, const std::vector<SpokenWord>& words, double gain) {
    for (const auto& w : words) {
        // At gain 1 the peak is 0.3, above the encoder's 0.05 gate and, with an RMS near 0.21,
        // above the segmentation's 0.01 quiet level; below a gain of about 1/6 the encoder reads
        // the word as silence.
        const double amplitude = gain * 0.3, frequency = 100.0 * wordLevel(w.word);
        // Start and length are truncated to whole samples: start 0.5 s and 0.25 s cover samples
        // 8000 to 11999.
        const auto first = static_cast<std::size_t>(w.start * 16000);
        const auto count = static_cast<std::size_t>(w.seconds * 16000);
        for (std::size_t i = 0; i < count && first + i < track.size(); ++i) {
            const double t = static_cast<double>(first + i) / 16000;
            track[first + i] += static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
        }
    }
}

}  // namespace quillet::test
