/*
 * Reads embedding tables and the built-in voice out of safetensors files and checks their shapes
 * against a Dimensions set. Every read goes through asAsset, which turns reader errors into
 * malformedAsset so that a caller's repair path can re-fetch the file. table flattens each tensor
 * into rows of its last dimension and checks the data length against the shape. validate compares
 * rows and columns with the Dimensions, and row checks each index again at lookup time.
 */
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"

#include <string>
#include <utility>

#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "Vocalith/TTS/Shared/SafetensorsError.hpp"

namespace vocalith {

namespace {

template <class F>
auto asAsset(F&& read) {
    try {
        return read();
    } catch (const SafetensorsError& error) {
        if (error.kind() == SafetensorsError::Kind::headerNotJson) throw;
        throw ChatterboxError::malformedAsset(error.description());
    }
}

SafetensorsFile openFile(const std::filesystem::path& path) {
    return asAsset([&] { return SafetensorsFile::open(path); });
}

// Columns must match exactly, but a table may hold more rows than required; a text table of 2500
// rows fits a required 2454.
bool fits(const ChatterboxTables::Table& table, int64_t cols, int64_t minRows) {
    return table.cols == cols && table.rows >= minRows;
}

void validateVoice(const ChatterboxTables::Voice& voice, const ChatterboxTables::Dimensions& d) {
    // Prompt features hold two frames per prompt token, so 40 tokens need exactly 80 rows. They
    // must also fit the mel bucket and be featureCols wide, and the speaker embedding must have
    // embeddingSize values in all.
    const bool ok = voice.condEmb.cols == d.hiddenSize && voice.promptFeat.cols == d.featureCols &&
                    voice.promptFeat.rows <= d.maxPromptFeatRows &&
                    voice.promptFeat.rows == 2 * static_cast<int64_t>(voice.promptTokens.size()) &&
                    static_cast<int64_t>(voice.embedding.size()) == d.embeddingSize;
    if (!ok) throw ChatterboxError::malformedAsset("voice dimensions mismatch");
}

}  // namespace

ChatterboxTables::Dimensions ChatterboxTables::Dimensions::multilingual() {
    Dimensions d;
    d.hiddenSize = ChatterboxConstants::hiddenSize;
    d.textRows = ChatterboxConstants::textVocabSize;
    d.speechRows = ChatterboxConstants::outputVocabSize;
    d.textPosRows = ChatterboxConstants::prefillLength;
    d.speechPosRows = ChatterboxConstants::maxContext;
    d.maxPromptFeatRows = ChatterboxConstants::melFrameBucket;
    return d;
}

// The position-table row counts stay zero here, and the Nano overload of validate does not look at
// position tables.
ChatterboxTables::Dimensions ChatterboxTables::Dimensions::nano() {
    Dimensions d;
    d.hiddenSize = ChatterboxNanoConstants::hiddenSize;
    d.textRows = ChatterboxNanoConstants::textVocabSize;
    d.speechRows = ChatterboxNanoConstants::outputVocabSize;
    d.maxPromptFeatRows = ChatterboxNanoConstants::melFrameBucket;
    return d;
}

const float* ChatterboxTables::Table::row(int64_t index, int64_t width) const {
    // The size check also catches a Table whose values disagree with rows * cols. With rows 3 and
    // cols 4, index 2 returns values + 8, while index 3 or a width of 5 throws.
    if (index < 0 || index >= rows || cols != width || static_cast<int64_t>(values.size()) != rows * cols)
        throw ChatterboxError::processingFailed("embedding row " + std::to_string(index) + " outside the table");
    return values.data() + index * cols;
}

ChatterboxTables::Table ChatterboxTables::table(const SafetensorsFile& file, std::string_view name) {
    return asAsset([&] {
        const SafetensorsFile::Entry& entry = file.entry(name);
        const std::string label(name);
        // A 0-d tensor becomes one row one wide. Shape [2, 3, 4] becomes 6 rows of 4, since every
        // dimension but the last is multiplied into rows.
        const int64_t cols = entry.shape.empty() ? 1 : entry.shape.back();
        int64_t rows = 1;
        for (size_t i = 0; i + 1 < entry.shape.size(); ++i) {
            // Overflow-checked multiplication keeps a corrupt shape from wrapping into a small
            // count that might happen to match the data length.
            if (__builtin_mul_overflow(rows, entry.shape[i], &rows))
                throw ChatterboxError::malformedAsset("tensor '" + label + "': shape overflow");
        }
        int64_t total = 0;
        if (__builtin_mul_overflow(rows, cols, &total))
            throw ChatterboxError::malformedAsset("tensor '" + label + "': shape overflow");
        // Errors from floatValues are converted by the enclosing asAsset too.
        Table table{rows, cols, file.floatValues(name)};
        if (static_cast<int64_t>(table.values.size()) != total)
            throw ChatterboxError::malformedAsset("tensor '" + label + "' shape/data mismatch");
        return table;
    });
}

ChatterboxTables ChatterboxTables::load(const std::filesystem::path& tablesURL) {
    const SafetensorsFile file = openFile(tablesURL);
    ChatterboxTables tables;
    tables.textEmb = table(file, "text_emb");
    tables.speechEmb = table(file, "speech_emb");
    tables.textPos = table(file, "text_pos_emb");
    tables.speechPos = table(file, "speech_pos_emb");
    return tables;
}

ChatterboxTables::Nano ChatterboxTables::loadNano(const std::filesystem::path& tablesURL) {
    const SafetensorsFile file = openFile(tablesURL);
    Nano tables;
    tables.textEmb = table(file, "text_emb");
    tables.speechEmb = table(file, "speech_emb");
    return tables;
}

ChatterboxTables::Voice ChatterboxTables::loadVoice(const std::filesystem::path& voiceURL) {
    const SafetensorsFile file = openFile(voiceURL);
    Voice voice;
    voice.condEmb = table(file, "t3_cond_emb");
    voice.promptFeat = table(file, "prompt_feat");
    // prompt_token is read as int32 with no shape check; its count is tied to prompt_feat's rows
    // in validateVoice.
    voice.promptTokens = asAsset([&] { return file.int32Values("prompt_token"); });
    // The embedding's shape is dropped, and only its flat value count is checked against
    // embeddingSize.
    voice.embedding = table(file, "embedding").values;
    return voice;
}

void ChatterboxTables::validate(const ChatterboxTables& tables, const Voice& voice, const Dimensions& d) {
    const bool ok = fits(tables.textEmb, d.hiddenSize, d.textRows) && fits(tables.speechEmb, d.hiddenSize, d.speechRows) &&
                    fits(tables.textPos, d.hiddenSize, d.textPosRows) &&
                    fits(tables.speechPos, d.hiddenSize, d.speechPosRows);
    if (!ok) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, d);
}

void ChatterboxTables::validate(const Nano& tables, const Voice& voice, const Dimensions& d) {
    const bool ok = fits(tables.textEmb, d.hiddenSize, d.textRows) && fits(tables.speechEmb, d.hiddenSize, d.speechRows);
    if (!ok) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, d);
}

}  // namespace vocalith
