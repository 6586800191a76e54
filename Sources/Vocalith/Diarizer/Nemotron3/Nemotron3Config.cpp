/*
 * Maps preset names to Nemotron3Config values through one fixed table of fifteen rows. Every named
 * factory and the string lookup read the same rows. Each row becomes a config with no left context
 * and the struct's default tuning values. The lookup also accepts an "-int8" suffix, which reuses
 * the base row and renames its model file.
 */
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"

#include <array>

namespace vocalith {

namespace {

// A preset holds the chunk, context, FIFO and speaker-cache lengths, the cache update period, the
// compiled model folder name, and whether the build is a split graph.
struct PresetRow {
    std::string_view name;
    std::int64_t chunkLen;
    std::int64_t rightContext;
    std::int64_t fifoLen;
    std::int64_t spkcacheLen;
    std::int64_t updatePeriod;
    std::string_view modelFileName;
    bool splitGraph;
};

constexpr std::array<PresetRow, 15> presetRows{{
    {"offline", 340, 40, 40, 264, 300, "Nemotron3Diarizer_offline.mlmodelc", false},
    {"low", 9, 4, 264, 264, 222, "Nemotron3Diarizer_low.mlmodelc", false},
    {"verylow", 6, 2, 264, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc", false},
    {"ultra", 3, 1, 264, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc", false},
    {"fast", 9, 4, 40, 264, 40, "Nemotron3Diarizer_fast.mlmodelc", false},
    {"fast24", 24, 4, 40, 264, 40, "Nemotron3Diarizer_fast24.mlmodelc", false},
    {"fast32", 32, 4, 40, 264, 40, "Nemotron3Diarizer_fast32.mlmodelc", false},
    {"fast128", 128, 4, 40, 264, 40, "Nemotron3Diarizer_fast128.mlmodelc", false},
    {"efficient", 48, 4, 264, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc", false},
    {"fast32-split", 32, 4, 40, 264, 40, "Nemotron3Diarizer_s32_split.mlmodelc", true},
    {"fast32-split-w8a8", 32, 4, 40, 264, 40, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", true},
    {"c128-split", 128, 4, 40, 264, 40, "Nemotron3Diarizer_c128_split.mlmodelc", true},
    {"c128-split-w8a8", 128, 4, 40, 264, 40, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", true},
    {"c192-split", 192, 4, 40, 264, 40, "Nemotron3Diarizer_c192_split.mlmodelc", true},
    {"c256-split", 256, 4, 40, 264, 40, "Nemotron3Diarizer_c256_split.mlmodelc", true},
}};

// Left context is always zero here; silence, score and boost settings keep the struct's defaults.
Nemotron3Config fromRow(const PresetRow& row) {
    return {row.chunkLen, 0, row.rightContext, row.fifoLen, row.spkcacheLen, row.updatePeriod,
            std::string(row.modelFileName), row.splitGraph};
}

// Only the named factories call this, and each of them passes a name that is in the table. The
// fallback to the first row, "offline", is reached only for a name missing from the table.
Nemotron3Config named(std::string_view name) {
    for (const auto& row : presetRows) {
        if (row.name == name) return fromRow(row);
    }
    return fromRow(presetRows[0]);
}

// The search resumes just past the inserted text, so a replacement that itself contains the
// pattern is not replaced again. For example, "X.mlmodelc" becomes "X_int8.mlmodelc", and the next
// search, starting 15 characters on, finds nothing.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

Nemotron3Config::Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                                 std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                                 std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

Nemotron3Config Nemotron3Config::offline() { return named("offline"); }
Nemotron3Config Nemotron3Config::low() { return named("low"); }
Nemotron3Config Nemotron3Config::veryLow() { return named("verylow"); }
Nemotron3Config Nemotron3Config::ultraLow() { return named("ultra"); }
Nemotron3Config Nemotron3Config::fast() { return named("fast"); }
Nemotron3Config Nemotron3Config::efficient() { return named("efficient"); }
Nemotron3Config Nemotron3Config::fast24() { return named("fast24"); }
Nemotron3Config Nemotron3Config::fast32() { return named("fast32"); }
Nemotron3Config Nemotron3Config::fast128() { return named("fast128"); }

std::optional<Nemotron3Config> Nemotron3Config::preset(std::string_view name) {
    constexpr std::string_view int8Suffix = "-int8";
    // For example, "fast32-int8" strips to "fast32", whose "Nemotron3Diarizer_fast32.mlmodelc"
    // becomes "Nemotron3Diarizer_fast32_int8.mlmodelc". When the stripped name is not a preset,
    // the full name is tried against the table below.
    if (name.size() >= int8Suffix.size() && name.substr(name.size() - int8Suffix.size()) == int8Suffix) {
        if (auto base = preset(name.substr(0, name.size() - int8Suffix.size()))) {
            base->modelFileName = replaceAll(base->modelFileName, ".mlmodelc", "_int8.mlmodelc");
            return base;
        }
    }
    // Names are matched exactly and case-sensitively. An unknown name gives nullopt here, unlike
    // the factories, which fall back to "offline".
    for (const auto& row : presetRows) {
        if (row.name == name) return fromRow(row);
    }
    return std::nullopt;
}

}  // namespace vocalith
