/*
 * Pairs each streaming state input of the Mimi decoder with the output that holds its next value,
 * after first locating the audio output by shape. An output named the same as an input feeds that
 * input directly. The remaining outputs are grouped by shape, sorted by trailing number, and
 * handed out in the fixed stateOrder sequence to inputs of the same shape.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsMimiKeys.hpp"

#include <deque>

#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

namespace vocalith {

const std::vector<std::string>& PocketTtsMimiKeys::stateOrder() {
    static const std::vector<std::string> order{
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",    "conv0_prev",
        "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first", "res0_conv1_prev", "res0_conv1_first",
        "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first", "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",
        "res2_conv0_prev",  "res2_conv0_first", "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev", "conv_final_first"};
    return order;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ml::ModelDescription& model) {
    PocketTtsMimiKeys keys;
    const platform::ml::Shape audioShape{1, 1, 1920};
    // The first output of this shape becomes the audio output and is then excluded from state
    // matching.
    const auto audio = std::find_if(model.outputs.begin(), model.outputs.end(),
                                    [&](const auto& output) { return output.shape == audioShape; });
    if (audio == model.outputs.end()) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = audio->name;

    for (const auto& input : model.inputs) {
        // Every other input counts as state, including inputs missing from stateOrder; those get a
        // shape entry but no mapping.
        if (input.name != "latent") keys.stateShapes.emplace(input.name, input.shape);
    }
    std::map<std::string, std::string> sameName;
    std::map<platform::ml::Shape, std::vector<std::string>> buckets;
    for (const auto& output : model.outputs) {
        if (output.name == keys.audioOutput) continue;
        if (keys.stateShapes.contains(output.name)) sameName.emplace(output.name, output.name);
        else buckets[output.shape].push_back(output.name);
    }
    std::map<platform::ml::Shape, std::deque<std::string>> queues;
    for (auto& [shape, names] : buckets) {
        PocketTtsLayerKeys::sortByNumber(names, PocketTtsLayerKeys::trailingNumber);
        queues[shape].assign(names.begin(), names.end());
    }
    for (const std::string& name : stateOrder()) {
        const auto shape = keys.stateShapes.find(name);
        if (shape == keys.stateShapes.end()) continue;
        if (sameName.contains(name)) {
            keys.stateMapping.push_back({name, name});
            continue;
        }
        auto queue = queues.find(shape->second);
        // Running out of same-shape outputs throws an error naming the input and its shape.
        if (queue == queues.end() || queue->second.empty()) throw DiscoveryError::unmatchedStateInput(name, shape->second);
        // Outputs of one shape are handed out in trailing-number order. If attn0_cache and
        // attn1_cache share a shape with outputs "out_7" and "out_3" that match no input name,
        // attn0_cache gets out_3 and attn1_cache gets out_7; any leftover outputs stay unused.
        keys.stateMapping.push_back({name, queue->second.front()});
        queue->second.pop_front();
    }
    return keys;
}

}  // namespace vocalith
