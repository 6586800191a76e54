#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.hpp"

namespace vocalith::test {

namespace ml = platform::ml;

// A deterministic transducer whose token is carried by the audio level. Every 80 ms encoder frame of the
// audio is a 1 kHz tone of amplitude 0.01 * 2^(k-1) for token k (1..7), or silence for none. The encoder
// measures each frame's loudest mel value, the decoder remembers the last token, and the joint emits the
// frame's token once, when it differs from the last one. Token 7 is the language tag <fr>.
class ToyTransducer {
  public:
    // Selects which decoder-joint model models() fills in: b1 a fused step returning logits from
    // the encoder frame, b2 a fused step returning the chosen token id, b3b1 a fused step fed the
    // 640-wide projected frame, and bare a separate joint beside the decoder.
    enum class Path { b3b1, b2, b1, bare };
    // The id just past the seven real tokens; it is also the config's vocabSize and blankIdx, and
    // logits carry blank + 1 = 9 entries so ids 0..8 all have a slot.
    static constexpr int64_t blank = 8;
    // At the 16 kHz rate audio() uses, 1280 samples are 80 ms, and each token gets one such frame.
    static constexpr int64_t frameSamples = 1280;

    // The Probe is created before the measurement because the reference level is stored in it.
    explicit ToyTransducer(const quillet::test::TempDir& dir) : dir_(dir), probe_(std::make_shared<Probe>()) {
        // The loudest mel value of token 1's tone, measured the way the encoder measures it.
        const NemotronMelExtractor mel(128);
        // Fourteen frames of token 1 at amplitude 0.01, through a 128-bin extractor, the bin count
        // the encoder's mel input declares.
        const auto reference = mel.melSpectrogram(audio(std::vector<int>(14, 1)));
        // firstColumn 0 reads columns 2..5 of the first frame; the encoder reads the same offsets
        // past its cache, so a token-1 frame gives steps near 0 and level 1 in Probe::token.
        probe_->reference = loudest(reference, 0, 40);
    }

    // Concatenates one 1280-sample block per entry, and entries of 0 or below give silence; {1, 3}
    // yields 2560 samples, a 0.01 tone followed by a 0.04 tone.
    static std::vector<float> audio(const std::vector<int>& frameTokens) {
        std::vector<float> samples;
        samples.reserve(frameTokens.size() * frameSamples);
        for (const int token : frameTokens) {
            const double amplitude = token > 0 ? 0.01 * std::pow(2.0, token - 1) : 0.0;
            for (int64_t i = 0; i < frameSamples; ++i) {
                // Time comes from the running sample count rather than the index within the block,
                // so the sine keeps its phase across frame boundaries instead of restarting at
                // each frame.
                const double t = double(samples.size()) / 16000.0;
                samples.push_back(static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * t)));
            }
        }
        return samples;
    }

    // Makes every decoder step take a millisecond, so that work beside the decode has time to start.
    void slowDecoder(bool slow) { probe_->slow = slow; }
    // Makes the encoder's n-th call from now (1-based) throw.
    void failEncoderCall(int n) { probe_->failAtCall = probe_->encoderCalls + n; }
    // Makes the joint (or the fused step) throw while armed.
    void fail(bool armed) { probe_->failing = armed; }
    // Counts every encoder call, including one that throws, since the closure increments before it
    // checks failAtCall.
    int encoderCalls() const { return probe_->encoderCalls; }
    // The chunk counter the encoder carried in its length cache, one entry per call.
    std::vector<int> cacheLengthsSeen() const {
        // Taken under the probe's mutex because the encoder closure appends from whichever thread
        // runs it; a copy is returned.
        std::lock_guard lock(probe_->mutex);
        return probe_->lengths;
    }

    // Threads the encoder ran on: more than one when the next chunk was prefetched beside a decode.
    std::size_t encoderThreads() const {
        // Counts distinct thread ids the encoder recorded, not calls.
        std::lock_guard lock(probe_->mutex);
        return probe_->threads.size();
    }

    // With `batchedK`, the bare path also gets a batched joint for speculative blank skipping.
    SharedNemotronMultilingualModels models(Path path, bool float16Logits = false,
                                            std::optional<int64_t> batchedK = std::nullopt) const {
        // Ids 1..6 are word pieces, 7 the language tag and 8 the blank, matching the config below;
        // the file is rewritten on every call.
        quillet::test::writeFile(dir_ / "tokenizer.json",
                                 R"({"1":"\u2581one","2":"\u2581two","3":"\u2581three","4":"\u2581four",)"
                                 R"("5":"\u2581five","6":"\u2581six","7":"<fr>","8":"<blank>"})");
        SharedNemotronMultilingualModels set;
        // vocabSize and blankIdx are both the blank id 8, leaving ids below it for real tokens.
        set.config.vocabSize = blank;
        set.config.blankIdx = blank;
        set.config.encoderDim = 4;
        set.config.decoderHidden = 3;
        // These cache shapes equal the cache_channel and cache_time inputs the encoder model
        // declares.
        set.config.cacheChannelShape = {1, 2, 3, 4};
        set.config.cacheTimeShape = {1, 2, 4, 3};
        set.config.langTagTokenIds = {7};
        set.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(dir_ / "tokenizer.json",
                                                                              std::unordered_set<int64_t>{7});
        set.encoder = encoder(set.config);
        const auto f32 = ml::DataType::float32;
        const auto i32 = ml::DataType::int32;
        // Decoder h and c states are 2 x 1 x 3, with decoderHidden 3 as the last dimension.
        const ml::Shape state{2, 1, 3};
        // Inputs shared by the standalone decoder and every fused step: the last token, its length
        // and the recurrent state.
        const std::vector<ml::FeatureDescription> common = {
            {"token", i32, {1, 1}, {}, {}}, {"token_length", i32, {1}, {}, {}}, {"h_in", f32, state, {}, {}}, {"c_in", f32, state, {}, {}}};
        const auto logitsType = float16Logits ? ml::DataType::float16 : f32;
        // The closures copy this shared_ptr, so the models keep the Probe alive and see every flag
        // later set through this ToyTransducer.
        auto probe = probe_;
        const auto level = [probe](double loudness) { return probe->token(loudness); };
        // States are filled with the chosen token on every element; the closures shown take the
        // last token from the token input or decoder output, not from these states.
        const auto stateOut = [state](int64_t token) {
            ml::MultiArray h(state, ml::DataType::float32);
            for (int64_t i = 0; i < h.count(); ++i) h.setValue(i, double(token));
            return h;
        };
        // Level 3 with last token 3 gives blank, level 3 with last token 2 gives 3, and silence
        // gives blank whatever the last token.
        const auto choose = [probe, level](double loudness, int64_t last) {
            if (probe->failing) throw std::runtime_error("joint failure");
            const int64_t token = level(loudness);
            return token != blank && token != last ? token : blank;
        };
        const auto logitsFor = [logitsType](int64_t token) {
            // Stored through padded strides to check that readers honour them.
            std::vector<float>* storage = new std::vector<float>(2 * (blank + 1), 0.0f);
            (*storage)[2 * token] = 5.0f;
            ml::MultiArray padded = ml::MultiArray::wrap(storage->data(), {1, blank + 1}, ml::DataType::float32, {0, 2},
                                                         [storage](void*) { delete storage; });
            // Only the float32 case hands out the padded layout; float16 logits come from
            // converted().
            return logitsType == ml::DataType::float32 ? padded : padded.converted(logitsType);
        };
        // Fused steps b1 and b2 also take one encoder frame, 4 channels by 1 time step.
        auto withFrame = common;
        withFrame.push_back({"encoder", f32, {1, 4, 1}, {}, {}});
        switch (path) {
            case Path::b1: {
                ml::ModelDescription d;
                d.inputs = withFrame;
                d.outputs = {{"logits", logitsType, {1, blank + 1}, {}, {}}, {"h_out", f32, state, {}, {}}, {"c_out", f32, state, {}, {}}};
                set.decoderJoint = ml::FunctionModel::make(d, [=](const ml::FeatureProvider& in, ml::ModelState*) {
                    // Element 0 of the frame holds the loudness the encoder wrote to every
                    // channel, and the token input is the last token.
                    const int64_t token = choose(in.multiArray("encoder").value(int64_t{0}), int64_t(in.multiArray("token").value(int64_t{0})));
                    return ml::FeatureProvider{{"logits", logitsFor(token)}, {"h_out", stateOut(token)}, {"c_out", stateOut(token)}};
                });
                break;
            }
            case Path::b2: {
                ml::ModelDescription d;
                d.inputs = withFrame;
                d.outputs = {{"token_id", i32, {1}, {}, {}}, {"h_out", f32, state, {}, {}}, {"c_out", f32, state, {}, {}}};
                // With no logits to argmax, token_id is the chosen id itself, blank included.
                set.decoderJointArgmax = ml::FunctionModel::make(d, [=](const ml::FeatureProvider& in, ml::ModelState*) {
                    const int64_t token = choose(in.multiArray("encoder").value(int64_t{0}), int64_t(in.multiArray("token").value(int64_t{0})));
                    ml::MultiArray id(ml::Shape{1}, ml::DataType::int32);
                    id.setValue(int64_t{0}, double(token));
                    return ml::FeatureProvider{{"token_id", id}, {"h_out", stateOut(token)}, {"c_out", stateOut(token)}};
                });
                break;
            }
            case Path::b3b1: {
                ml::ModelDescription d;
                d.inputs = common;
                // Only channel 0 of the 640 is read, the one channel where the encoder writes the
                // loudness.
                d.inputs.push_back({"encoder_proj", f32, {1, 1, 640}, {}, {}});
                d.outputs = {{"logits", logitsType, {1, blank + 1}, {}, {}}, {"h_out", f32, state, {}, {}}, {"c_out", f32, state, {}, {}}};
                set.decoderJointNoEncProj = ml::FunctionModel::make(d, [=](const ml::FeatureProvider& in, ml::ModelState*) {
                    const int64_t token = choose(in.multiArray("encoder_proj").value(int64_t{0}), int64_t(in.multiArray("token").value(int64_t{0})));
                    return ml::FeatureProvider{{"logits", logitsFor(token)}, {"h_out", stateOut(token)}, {"c_out", stateOut(token)}};
                });
                break;
            }
            // No fused model; the bare path's joint is built after the decoder below.
            case Path::bare: break;
        }
        // The bare pair also serves the forced prefix: its decoder remembers the token in its state.
        ml::ModelDescription decoder;
        decoder.inputs = common;
        decoder.outputs = {{"decoder_out", f32, {1, 5, 2}, {}, {}}, {"h_out", f32, state, {}, {}}, {"c_out", f32, state, {}, {}}};
        set.decoder = ml::FunctionModel::make(decoder, [=](const ml::FeatureProvider& in, ml::ModelState*) {
            const double token = in.multiArray("token").value(int64_t{0});
            // The sleep runs before the output is built, so each decoder step takes at least a
            // millisecond while the flag is set.
            if (probe->slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ml::MultiArray out(ml::Shape{1, 5, 2}, ml::DataType::float32);
            out.setValue(int64_t{0}, token);  // time step 0; step 1 holds garbage the joint must not see
            out.setValue(int64_t{1}, -1);
            return ml::FeatureProvider{{"decoder_out", out}, {"h_out", stateOut(int64_t(token))}, {"c_out", stateOut(int64_t(token))}};
        });
        if (path == Path::bare) {
            ml::ModelDescription joint;
            joint.inputs = {{"encoder", f32, {1, 4, 1}, {}, {}}, {"decoder", f32, {1, 5, 1}, {}, {}}};
            joint.outputs = {{"logits", logitsType, {1, blank + 1}, {}, {}}};
            set.joint = ml::FunctionModel::make(joint, [=](const ml::FeatureProvider& in, ml::ModelState*) {
                // The last token is element 0 of the decoder input, the time step 0 that the
                // decoder's output fills with the token it was fed.
                const int64_t token = choose(in.multiArray("encoder").value(int64_t{0}), int64_t(in.multiArray("decoder").value(int64_t{0})));
                return ml::FeatureProvider{{"logits", logitsFor(token)}};
            });
        }
        // The batched joint is added on any path, not only bare, whenever a batch size is given.
        if (batchedK) {
            const int64_t k = *batchedK;
            ml::ModelDescription batched;
            batched.inputs = {{"encoder_proj", f32, {1, k, 640}, {}, {}}, {"decoder", f32, {1, 5, 1}, {}, {}}};
            batched.outputs = {{"logits", logitsType, {1, k, 1, blank + 1}, {}, {}}};
            set.jointNoEncProjBatched = ml::FunctionModel::make(batched, [=](const ml::FeatureProvider& in, ml::ModelState*) {
                const auto frames = in.multiArray("encoder_proj");
                const auto last = int64_t(in.multiArray("decoder").value(int64_t{0}));
                ml::MultiArray logits(ml::Shape{1, k, 1, blank + 1}, ml::DataType::float32);
                for (int64_t row = 0; row < k; ++row) {
                    // Every row shares one last token; frames at levels 2, 2, 3 with last token 2
                    // give blank, blank, 3.
                    const int64_t token = choose(frames.value(std::array<int64_t, 3>{0, row, 0}), last);
                    logits.setValue(std::array<int64_t, 4>{0, row, 0, token}, 5.0);
                }
                return ml::FeatureProvider{{"logits", logits}};
            });
        }
        return set;
    }

  private:
    // State shared by the ToyTransducer and every model closure; flags and counters are atomic and
    // the lists are guarded by the mutex, since encoder calls may run on another thread.
    struct Probe {
        // Written once in the constructor, before any model exists, and only read afterwards.
        double reference = 0;
        std::atomic<bool> failing{false};
        std::atomic<bool> slow{false};
        std::atomic<int> encoderCalls{0};
        // -1 never matches, because the call counter is already 1 or more when it is compared.
        std::atomic<int> failAtCall{-1};
        std::mutex mutex;
        // One cache_len value per encoder call, in call order.
        std::vector<int> lengths;
        std::set<std::thread::id> threads;
        int64_t token(double loudness) const {
            // One token step counts as a rise of 2 * ln2 = ln 4 over token 1's level: a loudness
            // of reference + 4 * ln2 gives steps 2 and level 3.
            const double steps = (loudness - reference) / (2 * std::numbers::ln2);
            // llround has no defined result for infinite or NaN input, so such loudness counts as
            // blank.
            if (!std::isfinite(steps)) return blank;
            const int64_t level = std::llround(steps) + 1;
            // Levels below 1, as silence gives, or above 7 count as blank.
            return level >= 1 && level <= 7 ? level : blank;
        }
    };

    // The largest value over the mel bins of the middle mel frames of encoder frame t, whose windows lie
    // inside that frame's samples.
    static double loudest(const ml::MultiArray& mel, int64_t firstColumn, int64_t t) {
        (void)t;
        // Starts far below any mel value so the first read replaces it.
        double best = -1e30;
        // Every mel bin is scanned, so the tone's bin wins wherever it falls.
        for (int64_t bin = 0; bin < mel.shape()[1]; ++bin) {
            for (int64_t j = 2; j <= 5; ++j) {
                const std::array<int64_t, 3> index{0, bin, firstColumn + j};
                best = std::max(best, mel.value(index));
            }
        }
        return best;
    }

    // Each call yields 14 encoder frames, each with the loudness of its 8 mel columns past the
    // pre-encode cache; the caches pass through unchanged.
    std::shared_ptr<ml::Model> encoder(const NemotronMultilingualStreamingConfig& config) const {
        const auto f32 = ml::DataType::float32;
        const auto i32 = ml::DataType::int32;
        ml::ModelDescription d;
        d.inputs = {{"mel", f32, {1, 128, 121}, {}, {}},          {"mel_length", i32, {1}, {}, {}},
                    {"cache_channel", f32, {1, 2, 3, 4}, {}, {}}, {"cache_time", f32, {1, 2, 4, 3}, {}, {}},
                    {"cache_len", i32, {1}, {}, {}},              {"prompt_id", i32, {1}, {}, {}}};
        d.outputs = {{"encoded", f32, {1, 4, 14}, {}, {}},       {"encoder_proj", f32, {1, 14, 640}, {}, {}},
                     {"cache_channel_out", f32, {1, 2, 3, 4}, {}, {}}, {"cache_time_out", f32, {1, 2, 4, 3}, {}, {}},
                     {"cache_len_out", i32, {1}, {}, {}}};
        auto probe = probe_;
        // Leading mel columns before the chunk's own audio; frame t starts at column cacheColumns
        // + 8t, so frame 2 reads columns cacheColumns + 18..21.
        const int64_t cacheColumns = config.preEncodeCache;
        return ml::FunctionModel::make(d, [probe, cacheColumns](const ml::FeatureProvider& in, ml::ModelState*) {
            // The increment comes first, so a throwing call is counted and failEncoderCall's
            // target is compared with the post-increment count.
            if (++probe->encoderCalls == probe->failAtCall) throw std::runtime_error("encoder failure");
            const auto mel = in.multiArray("mel");
            ml::MultiArray encoded(ml::Shape{1, 4, 14}, ml::DataType::float32);
            ml::MultiArray projected(ml::Shape{1, 14, 640}, ml::DataType::float32);
            for (int64_t t = 0; t < 14; ++t) {
                const double value = loudest(mel, cacheColumns + 8 * t, t);
                // Every channel of encoded gets the value, so whichever channel is passed on as
                // the frame holds the loudness.
                for (int64_t d = 0; d < 4; ++d) encoded.setValue(std::array<int64_t, 3>{0, d, t}, value);
                projected.setValue(std::array<int64_t, 3>{0, t, 0}, value);
            }
            const auto length = in.multiArray("cache_len").value(int64_t{0});
            {
                std::lock_guard lock(probe->mutex);
                // Records the cache_len this call was fed; returning it plus one lets
                // cacheLengthsSeen show 0, 1, 2... only if the caller feeds cache_len_out back in.
                probe->lengths.push_back(int(length));
                probe->threads.insert(std::this_thread::get_id());
            }
            ml::MultiArray nextLength(ml::Shape{1}, ml::DataType::int32);
            nextLength.setValue(int64_t{0}, length + 1);
            // The caches are echoed as float32 copies of the inputs, so cache handling is
            // observable only through cache_len.
            return ml::FeatureProvider{{"encoded", encoded},
                                       {"encoder_proj", projected},
                                       {"cache_channel_out", in.multiArray("cache_channel").converted(ml::DataType::float32)},
                                       {"cache_time_out", in.multiArray("cache_time").converted(ml::DataType::float32)},
                                       {"cache_len_out", nextLength}};
        });
    }

    // Held by reference, so the TempDir must outlive this object for models() to write the
    // tokenizer file.
    const quillet::test::TempDir& dir_;
    // Shared with every model closure, which can outlive this object.
    std::shared_ptr<Probe> probe_;
};

}  // namespace vocalith::test
