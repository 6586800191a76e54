/*
 * Builds function-backed test models for the LuxTts text encoder, the decoder and two vocoder
 * bucket sizes, and hands them out through a loader that records each load and can fail one file's
 * first load. While they run, the models record what they were given: the decoder logs its time
 * step, first values and unmasked frames, and the vocoder logs its bucket and asks `script` for
 * its audio. Every record list and `failOnce` is changed only under `lock`, so tests may run
 * models from several threads and read the lists afterwards. `writeCache` lays out the folder the
 * loader is pointed at, and `writePrompt` writes a reference recording.
 */
#pragma once

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsModelStore.hpp"

namespace luxtts_test {

namespace ml = platform::ml;

// Stand-ins for the four LuxTts models, loaded from a cache folder of empty model folders. The decoder
// predicts no motion (the state stays the starting noise); the vocoder's audio is scripted per call.
struct FakeModels {
    // One entry per loader call, where `file` is "<parent folder>/<bundle name>", for example
    // "gpu/TextEncoder.mlmodelc".
    struct Load {
        std::string file;
        ml::ComputeUnits computeUnits;
    };
    // One entry per decoder run, appended in the order the runs take `lock`.
    struct DecoderCall {
        // The first element of the "t" input.
        float t = 0;
        std::vector<float> firstValues;  // x[0 ..< 4]
        // Counted as the `padding_mask` entries exactly equal to 0.0, out of 1024.
        int frames = 0;                  // frames not masked out
    };
    // Audio of one vocoder call from its call number and the frames it was given.
    using Script = std::function<std::vector<float>(int call, int generatedFrames, int bucket)>;

    // Guards `loads`, `decoderCalls`, `vocoderBuckets` and `failOnce`; `script` and the overrides
    // are read without it.
    std::mutex lock;
    std::vector<Load> loads;
    std::vector<DecoderCall> decoderCalls;
    // The index of an entry is the call number passed to `script`, so vocoder calls are numbered
    // 0, 1, 2… in the order they take the lock.
    std::vector<int> vocoderBuckets;
    // When empty, each vocoder call returns a full-length 220 Hz tone.
    Script script;
    std::string failOnce;  // a file whose first load fails
    // What the models return instead of their normal outputs, to play broken models.
    std::function<ml::FeatureProvider()> encoderOverride, decoderOverride, vocoderOverride;

    // A 220 Hz sine computed at 48000 Hz, so sample i is amplitude·sin(2π·220·i/48000).
    static std::vector<float> tone(int count, float amplitude = 0.5f) {
        std::vector<float> samples(count);
        for (int i = 0; i < count; ++i)
            samples[i] = amplitude * std::sin(2.0f * 3.14159265f * 220.0f * i / 48000.0f);
        return samples;
    }
    // Bursts of tone with `gaps` 100 ms silences between them, filling `count` samples.
    static std::vector<float> withGaps(int count, int gaps) {
        std::vector<float> samples = tone(count);
        // 4800 samples is 100 ms at the 48000 Hz rate used by `tone`.
        const int silence = 4800;
        // The remaining tone is split into gaps+1 equal pieces: count 24000 with 2 gaps gives
        // piece (24000−9600)/3 = 4800, silences at 4800–9599 and 14400–19199, and tone after that.
        // count must leave room for all the silences.
        const int piece = (count - gaps * silence) / (gaps + 1);
        for (int g = 1; g <= gaps; ++g)
            for (int i = 0; i < silence; ++i) samples[g * piece + (g - 1) * silence + i] = 0.0f;
        return samples;
    }

    // The loader to hand to the store or the manager.
    vocalith::LuxTtsModelStore::ModelLoader loader() {
        // Captures `this`, so the FakeModels must outlive every store or manager holding the
        // loader.
        return [this](const std::filesystem::path& bundle, const ml::ModelConfiguration& config) {
            const std::string name = bundle.filename().string();
            {
                // The lock covers only the bookkeeping; building the model happens after it is
                // released.
                const std::lock_guard guard(lock);
                const std::string relative = bundle.parent_path().filename().string() + "/" + name;
                loads.push_back({relative, config.computeUnits});
                // The load is recorded before the failure, so a failed attempt still shows up in
                // `loads`.
                if (!failOnce.empty() && relative == failOnce) {
                    failOnce.clear();
                    throw std::runtime_error("bad bundle");
                }
            }
            // Dispatch is by file name alone; any name other than these two is built as a vocoder,
            // with 282 frames for Vocoder282 and 555 for everything else.
            if (name == "TextEncoder.mlmodelc") return encoder();
            if (name == "FmDecoder.mlmodelc") return decoder();
            return vocoder(name == "Vocoder282.mlmodelc" ? 282 : 555);
        };
    }

    // Its "token_embeds" output repeats each token id, times 0.001, across 100 channels, so token
    // 12 gives 0.012 in every channel of that position.
    std::shared_ptr<ml::Model> encoder() {
        ml::ModelDescription description;
        description.inputs = {{"tokens", ml::DataType::int32, {1, 256}, {}, {}},
                              {"padding_mask", ml::DataType::float32, {1, 256}, {}, {}}};
        return ml::FunctionModel::make(
            description, [this](const ml::FeatureProvider& inputs, ml::ModelState*) {
                // An override replaces the whole output and ignores the inputs.
                if (encoderOverride) return encoderOverride();
                const auto tokens = inputs.multiArray("tokens");
                ml::MultiArray embeds({1, 256, 100}, ml::DataType::float32);
                for (int64_t i = 0; i < 256; ++i)
                    for (int64_t c = 0; c < 100; ++c)
                        embeds.data<float>()[i * 100 + c] = tokens.data<int32_t>()[i] * 0.001f;
                return ml::FeatureProvider({{"token_embeds", embeds}});
            });
    }

    // Takes three 1×1024×100 tensors plus scalar "t" and "guidance_scale" and a 1024-frame mask,
    // and answers with a new 1×1024×100 "v" array.
    std::shared_ptr<ml::Model> decoder() {
        ml::ModelDescription description;
        for (const char* name : {"x", "text_condition", "speech_condition"})
            description.inputs.push_back({name, ml::DataType::float32, {1, 1024, 100}, {}, {}});
        description.inputs.push_back({"t", ml::DataType::float32, {1}, {}, {}});
        description.inputs.push_back({"guidance_scale", ml::DataType::float32, {1}, {}, {}});
        description.inputs.push_back({"padding_mask", ml::DataType::float32, {1, 1024}, {}, {}});
        return ml::FunctionModel::make(
            description, [this](const ml::FeatureProvider& inputs, ml::ModelState*) {
                if (decoderOverride) return decoderOverride();
                const auto x = inputs.multiArray("x");
                const auto mask = inputs.multiArray("padding_mask");
                DecoderCall call;
                call.t = inputs.multiArray("t").data<float>()[0];
                // Takes the first four floats of "x".
                call.firstValues.assign(x.data<float>(), x.data<float>() + 4);
                for (int f = 0; f < 1024; ++f) call.frames += mask.data<float>()[f] == 0.0f;
                {
                    const std::lock_guard guard(lock);
                    decoderCalls.push_back(call);
                }
                // The returned "v" is a newly constructed array, with no values written into it
                // here.
                return ml::FeatureProvider({{"v", ml::MultiArray({1, 1024, 100}, ml::DataType::float32)}});
            });
    }

    // `bucket` fixes both the mel width and the output length, bucket·512 samples.
    std::shared_ptr<ml::Model> vocoder(int bucket) {
        ml::ModelDescription description;
        description.inputs = {{"mel", ml::DataType::float32, {1, 100, bucket}, {}, {}}};
        return ml::FunctionModel::make(
            description, [this, bucket](const ml::FeatureProvider& inputs, ml::ModelState*) {
                if (vocoderOverride) return vocoderOverride();
                const auto mel = inputs.multiArray("mel");
                int generated = 0;
                while (generated < bucket && mel.data<float>()[generated] != -16.118095f) ++generated;
                int call = 0;
                {
                    const std::lock_guard guard(lock);
                    // The call number is read and the bucket appended in the same locked step, so
                    // two concurrent calls never share a number.
                    call = static_cast<int>(vocoderBuckets.size());
                    vocoderBuckets.push_back(bucket);
                }
                // The script runs outside the lock, so it may read the record lists without
                // deadlocking.
                std::vector<float> audio = script ? script(call, generated, bucket) : tone(bucket * 512);
                // Pads with zeros or truncates to exactly bucket·512 samples, for example 282·512
                // = 144384, whatever length the script returned.
                audio.resize(static_cast<size_t>(bucket) * 512, 0.0f);
                ml::MultiArray out({1, static_cast<int64_t>(audio.size())}, ml::DataType::float32);
                std::copy(audio.begin(), audio.end(), out.data<float>());
                return ml::FeatureProvider({{"audio", out}});
            });
    }

    // The six files of a variant, as empty model folders and a small token table.
    static void writeCache(const std::filesystem::path& repoFolder, const std::string& variant = "gpu") {
        // Only the encoder and decoder sit under the variant folder; both vocoders live in a
        // shared "vocoder" folder for every variant.
        for (const std::string& model :
             {variant + "/TextEncoder.mlmodelc", variant + "/FmDecoder.mlmodelc",
              std::string("vocoder/Vocoder282.mlmodelc"), std::string("vocoder/Vocoder555.mlmodelc")})
            std::filesystem::create_directories(repoFolder / model);
        // Tab-separated symbol and id per line, with letters 'a'…'z' given ids 10…35 by the loop
        // below.
        std::string tokens = "_\t0\n \t1\n,\t2\n.\t3\n;\t4\n";
        for (char c = 'a'; c <= 'z'; ++c)
            tokens += std::string(1, c) + "\t" + std::to_string(10 + (c - 'a')) + "\n";
        quillet::test::writeFile(repoFolder / "tokens.txt", tokens);
        quillet::test::writeFile(repoFolder / "config.json", "{}");
    }
};

// A prompt recording at 24000 Hz: a tone of the given length and level.
inline std::filesystem::path writePrompt(const std::filesystem::path& path, int samples,
                                         float amplitude = 0.3f) {
    // A 180 Hz sine with sample rate 24000, written as a one-channel WAV; the path is returned so
    // calls can be used inline.
    std::vector<float> audio(samples);
    for (int i = 0; i < samples; ++i)
        audio[i] = amplitude * std::sin(2.0f * 3.14159265f * 180.0f * i / 24000.0f);
    quillet::test::writeWavFile(path, 24000, 1, audio, true);
    return path;
}

}  // namespace luxtts_test
