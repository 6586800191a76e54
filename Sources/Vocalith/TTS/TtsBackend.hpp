/*
 * Names the synthesis engines and wraps a compute-unit choice that moves between three forms: the
 * camel-case raw value (rawValue, fromRawValue), the hyphenated command-line value with its
 * aliases (cliValue, fromCliValue), and the platform compute units it stands for (uniformUnits).
 * Both parsers resolve to the same five values, and a string that matches none of their forms
 * yields no preset.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"

namespace vocalith {

// The synthesis engines of the library.
enum class TtsBackend { pocketTts, kokoroAne, styletts2, supertonic3, luxtts, neuTts, mirova, chatterbox, chatterboxNano, tamsel };

// A choice of compute units a caller hands to an engine, with the forms a command line accepts.
class TtsComputeUnitPreset {
public:
    enum class Value { defaultPreset, allAne, cpuAndGpu, cpuOnly, aneTailGpu };
    // Implicit on purpose, so a Value converts wherever a preset is expected; the factories and
    // allCases rely on this.
    constexpr TtsComputeUnitPreset(Value value) : value_(value) {}  // NOLINT: used like the enumeration

    static TtsComputeUnitPreset defaults() { return Value::defaultPreset; }
    static TtsComputeUnitPreset allAne() { return Value::allAne; }
    static TtsComputeUnitPreset cpuAndGpu() { return Value::cpuAndGpu; }
    static TtsComputeUnitPreset cpuOnly() { return Value::cpuOnly; }
    static TtsComputeUnitPreset aneTailGpu() { return Value::aneTailGpu; }

    // fromRawValue scans presets in this order and returns the first whose raw value matches.
    static std::vector<TtsComputeUnitPreset> allCases() {
        return {Value::defaultPreset, Value::allAne, Value::cpuAndGpu, Value::cpuOnly, Value::aneTailGpu};
    }

    std::string rawValue() const {
        switch (value_) {
            case Value::defaultPreset: return "default";
            case Value::allAne: return "allAne";
            case Value::cpuAndGpu: return "cpuAndGpu";
            case Value::cpuOnly: return "cpuOnly";
            case Value::aneTailGpu: return "aneTailGpu";
        }
        // Reached only by a value outside the five enumerators, which then reads as default.
        return "default";
    }

    std::string cliValue() const {
        switch (value_) {
            case Value::defaultPreset: return "default";
            case Value::allAne: return "all-ane";
            case Value::cpuAndGpu: return "cpu-and-gpu";
            case Value::cpuOnly: return "cpu-only";
            case Value::aneTailGpu: return "ane-tail-gpu";
        }
        return "default";
    }

    // Exact, case-sensitive match against rawValue: "allAne" parses, while "allane" and "all-ane"
    // do not.
    static std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view raw) {
        for (const TtsComputeUnitPreset preset : allCases())
            if (preset.rawValue() == raw) return preset;
        return std::nullopt;
    }

    // Lower-cased, then compared exactly: no trimming.
    static std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view text) {
        // Only ASCII A to Z are lowered and other bytes pass through unchanged, so "CPU-Only"
        // becomes "cpu-only".
        std::string lowered(text);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        struct Form { const char* text; Value value; };
        // Several spellings per value: after lowering, "GPU" matches "gpu" and yields cpuAndGpu,
        // while " gpu" with a leading space matches nothing.
        static constexpr Form forms[] = {
            {"default", Value::defaultPreset}, {"all-ane", Value::allAne},     {"ane", Value::allAne},
            {"neural-engine", Value::allAne},  {"cpu-and-gpu", Value::cpuAndGpu}, {"cpuandgpu", Value::cpuAndGpu},
            {"gpu", Value::cpuAndGpu},         {"cpu-only", Value::cpuOnly},   {"cpu", Value::cpuOnly},
            {"cpuonly", Value::cpuOnly},       {"ane-tail-gpu", Value::aneTailGpu}, {"anetailgpu", Value::aneTailGpu},
            {"m5", Value::aneTailGpu},
        };
        for (const Form& form : forms)
            if (lowered == form.text) return TtsComputeUnitPreset(form.value);
        return std::nullopt;
    }

    // The one setting applied to every model, or none where the engine chooses per model.
    std::optional<platform::ml::ComputeUnits> uniformUnits() const {
        // allAne maps to CPU plus neural engine, not to the neural engine alone.
        switch (value_) {
            case Value::allAne: return platform::ml::ComputeUnits::cpuAndNeuralEngine;
            case Value::cpuAndGpu: return platform::ml::ComputeUnits::cpuAndGPU;
            case Value::cpuOnly: return platform::ml::ComputeUnits::cpuOnly;
            case Value::defaultPreset:
            case Value::aneTailGpu: return std::nullopt;
        }
        return std::nullopt;
    }

    Value value() const { return value_; }
    // Presets compare by their wrapped value only.
    bool operator==(const TtsComputeUnitPreset&) const = default;

private:
    Value value_;
};

}  // namespace vocalith
