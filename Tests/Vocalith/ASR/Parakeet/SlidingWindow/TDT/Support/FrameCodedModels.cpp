/*
 * Builds the four networks used by the streaming tests from function models, so that a per-frame
 * id travels from audio samples to joint decisions. Each id becomes `samplesPerFrame` samples at
 * id/1000. The preprocessor keeps every 160th sample as a mel hop, and the encoder keeps every
 * eighth hop as a frame, restoring the id and also storing the previous frame's id. The decoder
 * echoes the token fed to it, and the joint emits a frame's id or blank depending on the previous
 * token. Every joint call increments the shared `jointCalls` counter and is reported to the
 * observer. The vocabulary maps ids 1–999 to word pieces.
 */
#include "FrameCodedModels.hpp"

#include <cmath>

#include "Platform/ML/FunctionModel.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "../Decoder/ScriptedTdtModels.hpp"

namespace vocalith::framecoded {

using namespace platform::ml;
using scripted::feature;

namespace {

// Only element 0 is set. Every array built here is read back only at element 0.
MultiArray scalar(DataType type, Shape shape, double value) {
    MultiArray array(shape, type);
    array.setValue(0, value);
    return array;
}

}  // namespace

// Uses a 32-bit linear congruential generator and maps the bits above the low eight onto the
// inclusive range [lowest, highest]. A draw equal to either of the two previous ids is rejected
// and redrawn, so no id recurs within three consecutive frames. The same seed always gives the
// same sequence.
std::vector<int64_t> idSequence(int64_t frames, uint32_t seed, int64_t lowest, int64_t highest) {
    std::vector<int64_t> ids;
    uint32_t state = seed;
    const int64_t span = highest - lowest + 1;
    for (int64_t f = 0; f < frames; ++f) {
        int64_t id = 0;
        do {
            state = state * 1664525u + 1013904223u;
            id = lowest + static_cast<int64_t>((state >> 8) % static_cast<uint32_t>(span));
        } while ((f >= 1 && id == ids[static_cast<std::size_t>(f - 1)]) ||
                 (f >= 2 && id == ids[static_cast<std::size_t>(f - 2)]));
        ids.push_back(id);
    }
    return ids;
}

std::vector<float> audioFor(const std::vector<int64_t>& ids, int64_t extraSamples) {
    std::vector<float> audio;
    audio.reserve(ids.size() * samplesPerFrame + static_cast<std::size_t>(extraSamples));
    for (int64_t id : ids) audio.insert(audio.end(), samplesPerFrame, float(id) / 1000.0f);
    // A partial frame at the end carries the last id once more only when asked to.
    audio.resize(audio.size() + static_cast<std::size_t>(extraSamples), ids.empty() ? 0.0f : float(ids.back()) / 1000.0f);
    return audio;
}

Models::Models(Observer observer, AsrModelVersion version) {
    ModelDescription pre;
    pre.inputs = {feature("audio_signal", DataType::float32, {1, 1}, true), feature("audio_length", DataType::int32, {1})};
    pre.outputs = {feature("mel", DataType::float32, {1, 1, 1}, true), feature("mel_length", DataType::int32, {1})};
    models.preprocessor = FunctionModel::make(pre, [](const FeatureProvider& inputs, ModelState*) {
        const MultiArray& audio = inputs.multiArray("audio_signal");
        const int64_t samples = audio.shape()[1];
        const auto real = static_cast<int64_t>(inputs.multiArray("audio_length").value(0));
        // Rounding up, 1000 samples give (1000 + 159) / 160 = 7 hops. Hop k reads sample k·160
        // through the array's stride, and the reported length is derived from the real audio
        // length instead of the padded one.
        const int64_t hops = (samples + 159) / 160;
        MultiArray mel({1, 1, hops}, DataType::float32);
        const float* source = audio.data<float>();
        const int64_t stride = audio.strides()[1];
        float* target = mel.data<float>();
        for (int64_t k = 0; k < hops; ++k) target[k] = source[k * 160 * stride];
        return FeatureProvider{{"mel", mel}, {"mel_length", scalar(DataType::int32, {1}, double((real + 159) / 160))}};
    });

    ModelDescription enc;
    enc.inputs = {feature("mel", DataType::float32, {1, 1, 1}, true), feature("mel_length", DataType::int32, {1})};
    enc.outputs = {feature("encoder", DataType::float32, {1, 1024, 1}, true),
                   feature("encoder_length", DataType::int32, {1})};
    models.encoder = FunctionModel::make(enc, [](const FeatureProvider& inputs, ModelState*) {
        const MultiArray& mel = inputs.multiArray("mel");
        const int64_t hops = mel.shape()[2];
        const auto melLength = static_cast<int64_t>(inputs.multiArray("mel_length").value(0));
        // Rounding up, 20 hops give 3 frames. Frame t reads hop 8t, and rounding value × 1000
        // recovers the integer id from its float level.
        const int64_t frames = (hops + 7) / 8;
        MultiArray output({1, 1024, frames}, DataType::float32);
        const float* source = mel.data<float>();
        float* target = output.data<float>();
        // Element 0 of a frame holds its id, element 1 the id of the frame before it in this window (-1 for
        // the window's first frame).
        for (int64_t t = 0; t < frames; ++t) {
            // In a [1, 1024, frames] array, element h of frame t sits at h·frames + t. Element 0
            // of frame t is therefore at `target[t]`, and element 1 at `target[frames + t]`.
            target[t] = std::round(source[8 * t] * 1000.0f);
            target[frames + t] = t > 0 ? std::round(source[8 * (t - 1)] * 1000.0f) : -1.0f;
        }
        return FeatureProvider{{"encoder", output},
                               {"encoder_length", scalar(DataType::int32, {1}, double((melLength + 7) / 8))}};
    });

    ModelDescription decoder;
    decoder.inputs = {feature("targets", DataType::int32, {1, 1}), feature("target_length", DataType::int32, {1}),
                      feature("h_in", DataType::float32, {2, 1, 640}), feature("c_in", DataType::float32, {2, 1, 640})};
    decoder.outputs = {feature("decoder", DataType::float32, {1, 640, 1}),
                       feature("h_out", DataType::float32, {2, 1, 640}),
                       feature("c_out", DataType::float32, {2, 1, 640})};
    models.decoder = FunctionModel::make(decoder, [](const FeatureProvider& inputs, ModelState*) {
        MultiArray projection({1, 640, 1}, DataType::float32);
        // The projection carries the fed token in element 0, which is how the joint learns the
        // previous token. New hidden and cell arrays are returned on every call.
        projection.setValue(0, inputs.multiArray("targets").value(0));
        return FeatureProvider{{"decoder", projection},
                               {"h_out", MultiArray({2, 1, 640}, DataType::float32)},
                               {"c_out", MultiArray({2, 1, 640}, DataType::float32)}};
    });

    ModelDescription joint;
    joint.inputs = {feature("encoder_step", DataType::float32, {1, 1024, 1}),
                    feature("decoder_step", DataType::float32, {1, 640, 1})};
    joint.outputs = {feature("token_id", DataType::int32, {1, 1, 1}), feature("token_prob", DataType::float32, {1, 1, 1}),
                     feature("duration", DataType::int32, {1, 1, 1})};
    // The lambda keeps its own copy of the counter pointer, so every call increments the counter
    // the `Models` object exposes.
    auto calls = jointCalls;
    const auto blank = static_cast<double>(version.blankId());
    models.joint = FunctionModel::make(joint, [calls, observer, blank](const FeatureProvider& inputs, ModelState*) {
        const auto id = static_cast<int64_t>(inputs.multiArray("encoder_step").value(0));
        const auto before = static_cast<int64_t>(inputs.multiArray("encoder_step").value(1));
        const auto previous = static_cast<int64_t>(inputs.multiArray("decoder_step").value(0));
        calls->fetch_add(1);
        if (observer) observer(id);
        // A frame's id follows the previous frame's, opens a decode or ends a pause (a silent frame, id 0);
        // asked again, the frame is blank.
        const bool emit = id > 0 && (previous == before || previous == static_cast<int64_t>(blank) ||
                                     (before == 0 && previous != id));
        return FeatureProvider{{"token_id", scalar(DataType::int32, {1, 1, 1}, emit ? double(id) : blank)},
                               {"token_prob", scalar(DataType::float32, {1, 1, 1}, 0.9)},
                               {"duration", scalar(DataType::int32, {1, 1, 1}, 1)}};
    });

    models.version = version;
    // Every third id continues a word, so that seams have word starts to find.
    for (int64_t id = 1; id < 1000; ++id) {
        // With this scheme, id 3 maps to "w3" with no leading ▁ word-start marker, while id 4 maps
        // to "▁w4".
        models.vocabulary[id] = (id % 3 == 0 ? "w" : "\u2581w") + std::to_string(id);
    }
}

}  // namespace vocalith::framecoded
