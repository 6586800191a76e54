#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/ScriptedChunks.hpp"

namespace vocalith::test {

namespace ml = platform::ml;

inline constexpr int32_t tinyBlank = 8;

// What one encoder frame tells the stand-in joint to emit: `first` while the decoder's last token differs
// from it, then `second` (blank ends the frame; `second` equal to `first` never ends it).
struct FrameScript {
    int32_t first = tinyBlank;
    int32_t second = tinyBlank;
};

// A small English geometry: 4 mel bands, 8 mel frames (1280 samples) per chunk, 3 cached frames.
inline NemotronStreamingConfig tinyConfig(int64_t chunkMelFrames = 8) {
    NemotronStreamingConfig config;
    config.melFeatures = 4;
    config.chunkMelFrames = chunkMelFrames;
    config.chunkMs = chunkMelFrames * 10;
    config.preEncodeCache = 3;
    config.totalMelFrames = chunkMelFrames + 3;
    config.vocabSize = tinyBlank;
    config.blankIdx = tinyBlank;
    config.encoderDim = 2;
    config.decoderHidden = 3;
    config.decoderLayers = 1;
    config.cacheChannelShape = {1, 1, 2, chunkMelFrames};
    config.cacheTimeShape = {1, 1, 2, 2};
    return config;
}

inline std::shared_ptr<const Tokenizer> tinyTokenizer(const quillet::test::TempDir& dir) {
    std::ofstream(dir / "tokenizer.json")
        << R"({"1": "▁hello", "2": "▁world", "3": "s", "4": "▁again", "5": "▁poison", "7": "▁fused"})";
    return std::make_shared<const Tokenizer>(dir / "tokenizer.json");
}

struct TinyNemotronOptions {
    int64_t framesPerChunk = 3;
    bool emitCacheLen = true;  // else the encoder gives no "cache_len_out"
    bool emitEncoded = true;   // else no "encoded"
    bool zeroEncoder = false;  // every "encoded" value 0
    int32_t emptyChunk = -1;   // the chunk (counted from 0) for which "encoded" has no frames
};

// Stand-in English Nemotron models with the real feature names. The encoder answers chunk i of the script
// (blank frames once it runs out) while its length cache says i chunks are committed, and records the
// "mel" inputs it sees; the first call of a set is always the load probe. The prediction network echoes
// its last token; the joint applies the frame's script.
class TinyNemotronModels {
  public:
    using Options = TinyNemotronOptions;

    explicit TinyNemotronModels(std::vector<std::vector<FrameScript>> chunks = {}, Options options = {},
                                NemotronStreamingConfig config = tinyConfig())
        : options_(options),
          config_(std::move(config)),
          script_(std::make_shared<ScriptedChunks<FrameScript>>(std::move(chunks))),
          mels_(std::make_shared<Mels>()) {}

    const NemotronStreamingConfig& config() const { return config_; }

    StreamingNemotronAsrManager::Models models(std::shared_ptr<const Tokenizer> tokenizer,
                                               bool fused = false) const {
        return {encoder(), decoder(), joint(), fused ? fusedNetwork() : nullptr, std::move(tokenizer)};
    }

    std::vector<int32_t> cacheLengthsSeen() const { return script_->lengthsSeen(); }
    std::vector<ml::MultiArray> melsSeen() const {
        std::lock_guard lock(mels_->mutex);
        return mels_->seen;
    }
    // The joint throws on frames whose first token is `token` while armed.
    void poison(int32_t token, bool armed) { script_->poison(token, armed); }

  private:
    struct Mels {
        std::mutex mutex;
        std::vector<ml::MultiArray> seen;
    };

    static constexpr auto f32 = ml::DataType::float32;
    static constexpr auto i32 = ml::DataType::int32;

    ml::Shape stateShape() const { return {config_.decoderLayers, 1, config_.decoderHidden}; }

    std::shared_ptr<ml::Model> encoder() const {
        const int64_t frames = options_.framesPerChunk;
        ml::ModelDescription description;
        description.inputs = {{"mel", f32, {1, config_.melFeatures, config_.totalMelFrames}, {}, {}},
                              {"mel_length", i32, {1}, {}, {}},
                              {"cache_channel", f32, config_.cacheChannelShape, {}, {}},
                              {"cache_time", f32, config_.cacheTimeShape, {}, {}},
                              {"cache_len", i32, {1}, {}, {}}};
        if (options_.emitEncoded) {
            description.outputs.push_back(
                {"encoded", f32, {1, 2, frames}, {}, {{1, 1}, {2, 2}, {0, frames}}});
        }
        if (options_.emitCacheLen) description.outputs.push_back({"cache_len_out", i32, {1}, {}, {}});
        auto script = script_;
        auto mels = mels_;
        const Options options = options_;
        return ml::FunctionModel::make(description, [script, mels, options, frames](
                                                        const ml::FeatureProvider& in, ml::ModelState*) {
            const auto length = static_cast<int32_t>(in.multiArray("cache_len").value(int64_t{0}));
            {
                std::lock_guard lock(mels->mutex);
                mels->seen.push_back(in.multiArray("mel").converted(f32));
            }
            // The length cache starts at 1: chunk i of the script answers while i chunks are committed.
            const std::vector<FrameScript> chunk = script->take(length, int64_t{length} - 1);
            ml::FeatureProvider::Dictionary out;
            const int64_t count = length - 1 == options.emptyChunk ? 0 : frames;
            ml::MultiArray encoded({1, 2, count}, f32);
            for (int64_t t = 0; t < count && !options.zeroEncoder; ++t) {
                const FrameScript frame = t < static_cast<int64_t>(chunk.size()) ? chunk[t] : FrameScript{};
                encoded.setValue(std::vector<int64_t>{0, 0, t}, frame.first);
                encoded.setValue(std::vector<int64_t>{0, 1, t}, frame.second);
            }
            if (options.emitEncoded) out.emplace("encoded", encoded);
            ml::MultiArray next({1}, i32);
            *next.data<int32_t>() = length + 1;
            if (options.emitCacheLen) out.emplace("cache_len_out", next);
            return ml::FeatureProvider(std::move(out));
        });
    }

    std::shared_ptr<ml::Model> decoder() const {
        ml::ModelDescription description;
        description.inputs = {{"token", i32, {1, 1}, {}, {}},
                              {"token_length", i32, {1}, {}, {}},
                              {"h_in", f32, stateShape(), {}, {}},
                              {"c_in", f32, stateShape(), {}, {}}};
        description.outputs = {{"decoder_out", f32, {1, config_.decoderHidden, 1}, {}, {}},
                               {"h_out", f32, stateShape(), {}, {}},
                               {"c_out", f32, stateShape(), {}, {}}};
        const int64_t hidden = config_.decoderHidden;
        return ml::FunctionModel::make(description, [hidden](const ml::FeatureProvider& in, ml::ModelState*) {
            ml::MultiArray out({1, hidden, 1}, f32);
            out.setValue(int64_t{0}, in.multiArray("token").value(int64_t{0}));
            return ml::FeatureProvider{
                {"decoder_out", out}, {"h_out", in.multiArray("h_in")}, {"c_out", in.multiArray("c_in")}};
        });
    }

    static ml::MultiArray logitsFor(int32_t token) {
        ml::MultiArray logits({1, 1, 1, tinyBlank + 1}, f32);
        logits.setValue(int64_t{token}, 1.0);
        return logits;
    }

    std::shared_ptr<ml::Model> joint() const {
        ml::ModelDescription description;
        description.inputs = {{"encoder", f32, {1, 2, 1}, {}, {}},
                              {"decoder", f32, {1, config_.decoderHidden, 1}, {}, {}}};
        description.outputs = {{"logits", f32, {1, 1, 1, tinyBlank + 1}, {}, {}}};
        auto script = script_;
        return ml::FunctionModel::make(description, [script](const ml::FeatureProvider& in, ml::ModelState*) {
            const auto first = static_cast<int32_t>(in.multiArray("encoder").value(int64_t{0}));
            const auto second = static_cast<int32_t>(in.multiArray("encoder").value(int64_t{1}));
            const auto last = static_cast<int32_t>(in.multiArray("decoder").value(int64_t{0}));
            if (script->poisoned(first)) throw std::runtime_error("joint failed");
            return ml::FeatureProvider{{"logits", logitsFor(last == first ? second : first)}};
        });
    }

    // Says "fused" (token 7) once per frame whatever the script, so a transcript tells which path decoded.
    std::shared_ptr<ml::Model> fusedNetwork() const {
        ml::ModelDescription description;
        description.inputs = {{"token", i32, {1, 1}, {}, {}},
                              {"token_length", i32, {1}, {}, {}},
                              {"h_in", f32, stateShape(), {}, {}},
                              {"c_in", f32, stateShape(), {}, {}},
                              {"encoder", f32, {1, 2, 1}, {}, {}}};
        description.outputs = {{"logits", f32, {1, 1, 1, tinyBlank + 1}, {}, {}},
                               {"h_out", f32, stateShape(), {}, {}},
                               {"c_out", f32, stateShape(), {}, {}}};
        return ml::FunctionModel::make(description, [](const ml::FeatureProvider& in, ml::ModelState*) {
            const auto last = static_cast<int32_t>(in.multiArray("token").value(int64_t{0}));
            return ml::FeatureProvider{{"logits", logitsFor(last == 7 ? tinyBlank : 7)},
                                       {"h_out", in.multiArray("h_in")},
                                       {"c_out", in.multiArray("c_in")}};
        });
    }

    Options options_;
    NemotronStreamingConfig config_;
    std::shared_ptr<ScriptedChunks<FrameScript>> script_;
    std::shared_ptr<Mels> mels_;
};

}  // namespace vocalith::test
