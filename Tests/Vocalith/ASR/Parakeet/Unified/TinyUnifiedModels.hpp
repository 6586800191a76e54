#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Vocalith/ASR/Parakeet/Streaming/EchoingDecoderModel.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedModels.hpp"

namespace vocalith::test {

namespace ml = platform::ml;

// The geometry of the variant catalogue's unified rows.
inline UnifiedConfig unifiedConfig(int64_t chunkFrames, int64_t rightFrames) {
    return {70, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, 1024, 10};
}

// Audio of `frames` encoder frames (1280 samples each): silence, with a burst of noise over each word.
// A word of n frames is read back by the stand-in models as token n.
struct Burst {
    int64_t firstFrame = 0;
    int64_t frames = 1;
};

inline std::vector<float> burstAudio(int64_t frames, const std::vector<Burst>& bursts) {
    std::vector<float> audio(static_cast<std::size_t>(frames * 1280), 0.0f);
    uint32_t seed = 12345;
    for (const Burst& burst : bursts) {
        for (int64_t i = burst.firstFrame * 1280; i < (burst.firstFrame + burst.frames) * 1280; ++i) {
            seed = seed * 1664525u + 1013904223u;
            if (i < static_cast<int64_t>(audio.size()))
                audio[static_cast<std::size_t>(i)] = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
        }
    }
    return audio;
}

// Stand-in unified models with the real feature names and shapes. The encoder reads the normalised mel
// features: an encoder frame (8 mel frames) is loud when its middle mel frame is above the mean, and the
// first frame of a run of n loud frames carries token n. The joint emits a frame's token once (when the
// decoder's last token differs) and blank otherwise, with probability 0.5 + token / 100; the decoder echoes
// its last token and counts its runs in the hidden state.
class TinyUnifiedModels {
  public:
    explicit TinyUnifiedModels(int64_t windowSamples) : melFrames_(windowSamples / 160 + 1) {}

    UnifiedModels models(const quillet::test::TempDir& dir,
                         const std::string& vocabulary =
                             R"({"1": "▁we", "2": "▁use", "3": "▁post", "4": "▁gres",)"
                             R"( "5": "▁daily", "6": "s", "1024": "<blank>"})") const {
        std::ofstream(dir / "vocab.json") << vocabulary;
        return {encoder(), echoingDecoder(2), joint(), std::make_shared<const Tokenizer>(dir / "vocab.json")};
    }

    int64_t encoderCalls() const { return state_->encoderCalls; }
    // While set, the joint throws.
    void failJoint(bool fail) { state_->failJoint = fail; }

  private:
    struct State {
        std::atomic<int64_t> encoderCalls{0};
        std::atomic<bool> failJoint{false};
    };

    std::shared_ptr<ml::Model> encoder() const {
        const auto f32 = ml::DataType::float32;
        const auto i32 = ml::DataType::int32;
        const int64_t melFrames = melFrames_;
        const int64_t frames = (melFrames - 1) / 8;
        ml::ModelDescription description;
        description.inputs = {{"mel", f32, {1, 128, melFrames}, {}, {}}, {"mel_length", i32, {1}, {}, {}}};
        description.outputs = {{"encoder", f32, {1, 2, frames}, {}, {}},
                               {"encoder_length", i32, {1}, {}, {}}};
        auto state = state_;
        return ml::FunctionModel::make(description, [state, melFrames, frames](const ml::FeatureProvider& in,
                                                                               ml::ModelState*) {
            ++state->encoderCalls;
            const ml::MultiArray mel = in.multiArray("mel");
            const auto validMel = static_cast<int64_t>(in.multiArray("mel_length").value(int64_t{0}));
            const int64_t valid = std::min(frames, validMel / 8);
            std::vector<bool> loud(static_cast<std::size_t>(valid), false);
            for (int64_t t = 0; t < valid; ++t) {
                double sum = 0;
                for (int64_t m = 0; m < 128; ++m) sum += mel.data<float>()[m * melFrames + 8 * t + 4];
                loud[static_cast<std::size_t>(t)] = sum / 128 > 0.1;
            }
            ml::MultiArray encoded({1, 2, frames}, ml::DataType::float32);
            for (int64_t t = 0; t < valid; ++t) {
                if (!loud[static_cast<std::size_t>(t)] || (t > 0 && loud[static_cast<std::size_t>(t - 1)]))
                    continue;
                int64_t run = 0;
                while (t + run < valid && loud[static_cast<std::size_t>(t + run)]) ++run;
                encoded.setValue(std::vector<int64_t>{0, 0, t}, static_cast<double>(run));
            }
            ml::MultiArray length({1}, ml::DataType::int32);
            *length.data<int32_t>() = static_cast<int32_t>(valid);
            return ml::FeatureProvider{{"encoder", encoded}, {"encoder_length", length}};
        });
    }

    std::shared_ptr<ml::Model> joint() const {
        const auto f32 = ml::DataType::float32;
        ml::ModelDescription description;
        description.inputs = {{"encoder_step", f32, {1, 2, 1}, {}, {}},
                              {"decoder_step", f32, {1, 1, 1}, {}, {}}};
        description.outputs = {{"token_id", ml::DataType::int32, {1}, {}, {}},
                               {"token_prob", ml::DataType::float32, {1}, {}, {}}};
        auto state = state_;
        return ml::FunctionModel::make(description, [state](const ml::FeatureProvider& in, ml::ModelState*) {
            if (state->failJoint) throw std::runtime_error("joint failed");
            const auto token = static_cast<int32_t>(in.multiArray("encoder_step").value(int64_t{0}));
            const auto last = static_cast<int32_t>(in.multiArray("decoder_step").value(int64_t{0}));
            const int32_t emitted = token != 0 && token != last ? token : 1024;
            ml::MultiArray id({1}, ml::DataType::int32);
            *id.data<int32_t>() = emitted;
            ml::MultiArray prob({1}, ml::DataType::float32);
            *prob.data<float>() = 0.5f + static_cast<float>(emitted) / 100.0f;
            return ml::FeatureProvider{{"token_id", id}, {"token_prob", prob}};
        });
    }

    int64_t melFrames_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vocalith::test
