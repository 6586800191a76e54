#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Vocalith/ASR/Parakeet/Streaming/EchoingDecoderModel.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/ScriptedChunks.hpp"

namespace vocalith::test {

namespace ml = platform::ml;

// What one encoder frame tells the stand-in joint to emit: `first` on the frame's first step and
// `second` on its second (blank 1026 ends the frame; 1024 is end of utterance). A frame's tokens must
// differ from the token before them, since the joint tells the steps apart by the decoder's last token.
struct FrameScript {
    int32_t first = RnntDecoder::blankId;
    int32_t second = RnntDecoder::blankId;
};

// Stand-in end-of-utterance models with the real feature names and shapes. The encoder hands out one
// scripted chunk per call (blank frames once the script runs out) and counts committed chunks in the
// channel-length cache; the decoder echoes its last token and counts steps in its hidden state.
class TinyEouModels {
  public:
    explicit TinyEouModels(StreamingChunkSize size, std::vector<std::vector<FrameScript>> chunks = {})
        : size_(size), script_(std::make_shared<Script>(std::move(chunks))) {}

    StreamingEouAsrManager::Models models(const std::shared_ptr<const Tokenizer>& tokenizer) const {
        return {encoder(), echoingDecoder(1), joint(), nullptr, tokenizer};
    }

    // Channel-length cache values the encoder saw, one per call.
    std::vector<int32_t> cacheLengthsSeen() const { return script_->lengthsSeen(); }
    // The joint throws on frames whose first token is `token` while armed.
    void poison(int32_t token, bool armed) { script_->poison(token, armed); }

  private:
    using Script = ScriptedChunks<FrameScript>;

    std::shared_ptr<ml::Model> encoder() const {
        const auto f32 = ml::DataType::float32;
        const auto i32 = ml::DataType::int32;
        const int64_t frames = size_.validOutputLen();
        ml::ModelDescription description;
        description.inputs = {{"audio_signal", f32, {1, 128, size_.melFrames()}, {}, {}},
                              {"audio_length", i32, {1}, {}, {}},
                              {"pre_cache", f32, {1, 128, size_.preCacheSize()}, {}, {}},
                              {"cache_last_channel", f32, {17, 1, 70, 512}, {}, {}},
                              {"cache_last_time", f32, {17, 1, 512, 8}, {}, {}},
                              {"cache_last_channel_len", i32, {1}, {}, {}}};
        description.outputs = {{"encoded_output", f32, {1, 2, frames}, {}, {}},
                               {"new_cache_last_channel_len", i32, {1}, {}, {}}};
        auto script = script_;
        return ml::FunctionModel::make(description, [script, frames](const ml::FeatureProvider& in,
                                                                     ml::ModelState*) {
            const auto length =
                static_cast<int32_t>(in.multiArray("cache_last_channel_len").value(int64_t{0}));
            // Chunk i of the script is the encoder's answer while i chunks are committed.
            const std::vector<FrameScript> chunk = script->take(length, length);
            ml::MultiArray encoded({1, 2, frames}, ml::DataType::float32);
            for (int64_t t = 0; t < frames; ++t) {
                const FrameScript frame = t < static_cast<int64_t>(chunk.size()) ? chunk[t] : FrameScript{};
                encoded.setValue(std::vector<int64_t>{0, 0, t}, frame.first);
                encoded.setValue(std::vector<int64_t>{0, 1, t}, frame.second);
            }
            ml::MultiArray nextLength({1}, ml::DataType::int32);
            *nextLength.data<int32_t>() = length + 1;
            return ml::FeatureProvider{{"encoded_output", encoded},
                                       {"new_cache_last_channel_len", nextLength}};
        });
    }

    std::shared_ptr<ml::Model> joint() const {
        const auto f32 = ml::DataType::float32;
        ml::ModelDescription description;
        description.inputs = {{"encoder_step", f32, {1, 2, 1}, {}, {}},
                              {"decoder_step", f32, {1, 1, 1}, {}, {}}};
        description.outputs = {{"token_id", ml::DataType::int32, {1}, {}, {}}};
        auto script = script_;
        return ml::FunctionModel::make(description, [script](const ml::FeatureProvider& in, ml::ModelState*) {
            const auto first = static_cast<int32_t>(in.multiArray("encoder_step").value(int64_t{0}));
            const auto second = static_cast<int32_t>(in.multiArray("encoder_step").value(int64_t{1}));
            const auto last = static_cast<int32_t>(in.multiArray("decoder_step").value(int64_t{0}));
            if (script->poisoned(first)) throw std::runtime_error("joint failed");
            ml::MultiArray token({1}, ml::DataType::int32);
            *token.data<int32_t>() = last == first ? second : first;
            return ml::FeatureProvider{{"token_id", token}};
        });
    }

    StreamingChunkSize size_;
    std::shared_ptr<Script> script_;
};

}  // namespace vocalith::test
