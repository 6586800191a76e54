#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/ModelDescription.hpp"

namespace vocalith::test {

// A stand-in streaming Sortformer model for the default geometry (112-frame chunks, FIFO 40, cache 188)
// with the real model's contract: embeddings are the chunk's mel frames averaged per diarization frame
// (128 values repeated to 512), rows come compacted (valid cache rows, valid FIFO rows, the chunk's
// frames, padding), and speaker k's probability follows the loudest mel band of band group k, nudged by
// the buffered rows so results depend on the state carried between chunks. A low tone speaks for
// speaker 0 and a 1.2 kHz tone for speaker 1; silence for nobody.
inline const char* tinySortformerSource() {
    return R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    chunk = inputs["chunk"][0]
    n = int(inputs["chunk_lengths"][0])
    s = int(inputs["spkcache_lengths"][0])
    f = int(inputs["fifo_lengths"][0])
    frames = (n + 7) // 8
    embs = chunk.reshape(14, 8, 128).mean(1).repeat(1, 4)
    buffered = torch.cat([inputs["spkcache"][0][:s], inputs["fifo"][0][:f]], 0)
    seq = torch.cat([buffered, embs[:frames]], 0)
    seq = torch.cat([seq, torch.zeros(242 - seq.size(0), 512)], 0)
    context = torch.zeros(1)
    if s + f > 0:
        context = buffered[:, 0:1].mean(0)
    groups = seq[:, 0:128].reshape(242, 4, 32).amax(2)
    preds = torch.sigmoid(groups + 2.0 + 0.01 * context)
    lengths = torch.zeros(1) + frames
    return {"speaker_preds": preds.unsqueeze(0), "chunk_pre_encoder_embs": embs.unsqueeze(0),
            "chunk_pre_encoder_lengths": lengths}
)";
}

inline platform::ml::ModelDescription tinySortformerDescription() {
    namespace ml = platform::ml;
    const auto f32 = ml::DataType::float32;
    const auto i32 = ml::DataType::int32;
    ml::ModelDescription description;
    description.inputs = {{"chunk", f32, {1, 112, 128}, {}, {}},     {"chunk_lengths", i32, {1}, {}, {}},
                          {"spkcache", f32, {1, 188, 512}, {}, {}},  {"spkcache_lengths", i32, {1}, {}, {}},
                          {"fifo", f32, {1, 40, 512}, {}, {}},       {"fifo_lengths", i32, {1}, {}, {}}};
    description.outputs = {{"speaker_preds", f32, {1, 242, 4}, {}, {}},
                           {"chunk_pre_encoder_embs", f32, {1, 14, 512}, {}, {}},
                           {"chunk_pre_encoder_lengths", i32, {1}, {}, {}}};
    description.metadata = {{"chunk_len", "6"}, {"chunk_left_context", "1"}, {"chunk_right_context", "7"},
                            {"fifo_len", "40"}, {"spkcache_len", "188"}};
    return description;
}

inline void writeTinySortformer(const std::filesystem::path& folder,
                                const platform::ml::ModelDescription& description = tinySortformerDescription()) {
    platform::ml::BundleBuilder::write(folder, tinySortformerSource(), description);
}

// Tone turns: `turns` holds (seconds, frequency in Hz; 0 for silence) in order.
inline std::vector<float> toneTurns(const std::vector<std::pair<double, double>>& turns) {
    constexpr double rate = 16000, pi = 3.14159265358979323846;
    std::vector<float> samples;
    for (const auto& [seconds, frequency] : turns) {
        const auto count = static_cast<std::size_t>(seconds * rate);
        for (std::size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(samples.size()) / rate;
            samples.push_back(frequency > 0 ? static_cast<float>(0.3 * std::sin(2 * pi * frequency * t)) : 0.0f);
        }
    }
    return samples;
}

}  // namespace vocalith::test
