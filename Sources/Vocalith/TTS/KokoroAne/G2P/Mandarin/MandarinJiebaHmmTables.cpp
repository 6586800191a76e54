/*
 * Loads and writes the HMM tables as little-endian float32 binaries. start holds four values,
 * trans holds four rows of four, and emit is a sequence of 20-byte records, each a code point
 * followed by its four values. The loading constructor checks every size and code point before any
 * table is used, and load reads the three files from one directory. encoded writes the same
 * layout, so its output can be read back.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <vector>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinFile.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// Little-endian: bytes 01 02 00 00 give 0x0201. Callers check sizes first, so offset + 4 stays in
// range.
uint32_t readUInt32(std::string_view bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
    return value;
}

// Values are stored as float32 and widened to double; appendFloat narrows them back, so a double
// that float32 cannot hold exactly loses precision on a round trip.
double readFloat(std::string_view bytes, size_t offset) {
    return static_cast<double>(std::bit_cast<float>(readUInt32(bytes, offset)));
}

void appendUInt32(std::string& out, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

void appendFloat(std::string& out, double value) { appendUInt32(out, std::bit_cast<uint32_t>(static_cast<float>(value))); }

MandarinJiebaHmmTables::Row readRow(std::string_view bytes, size_t offset) {
    MandarinJiebaHmmTables::Row row{};
    for (size_t i = 0; i < 4; ++i) row[i] = readFloat(bytes, offset + 4 * i);
    return row;
}

// Upper-case hexadecimal without padding: 0xD800 gives "D800".
std::string hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X", value);
    return buffer;
}

}  // namespace

// Only 0 to 3 map to a state; any other value gives nullopt.
std::optional<JiebaHmmState> JiebaHmmState::fromRawValue(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return JiebaHmmState(static_cast<Value>(raw));
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(const std::string& name) {
    return {Kind::truncated, "Jieba HMM table " + name + " is truncated"};
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(const std::string& name, int64_t expected,
                                                                               int64_t actual) {
    return {Kind::wrongSize, "Jieba HMM table " + name + " has size " + std::to_string(actual) + " bytes, expected " +
                                 std::to_string(expected)};
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::invalidCodePoint(uint32_t codePoint) {
    return {Kind::invalidCodePoint, "Jieba HMM table emit codepoint U+" + hex(codePoint) + " is not a Unicode scalar value"};
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Row startScores, std::array<Row, 4> transScores, Emissions emitScores)
    : start(startScores), trans(transScores), emit(std::move(emitScores)) {}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData) {
    if (startData.size() != 16) throw LoadError::wrongSize("start", 16, static_cast<int64_t>(startData.size()));
    start = readRow(startData, 0);
    if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, static_cast<int64_t>(transData.size()));
    for (size_t from = 0; from < 4; ++from) trans[from] = readRow(transData, 16 * from);
    // Each record is 20 bytes, so a length that does not divide evenly means the last record is
    // cut short.
    if (emitData.size() % 20 != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
    emit.reserve(emitData.size() / 20);
    for (size_t offset = 0; offset < emitData.size(); offset += 20) {
        const uint32_t codePoint = readUInt32(emitData, offset);
        // Values above 0x10FFFF and surrogates are rejected because they cannot be encoded as
        // UTF-8 keys.
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) throw LoadError::invalidCodePoint(codePoint);
        // A code point listed twice keeps its later row.
        emit.insert_or_assign(TtsText::utf8(static_cast<char32_t>(codePoint)), readRow(emitData, offset + 4));
    }
}

// The files are read as raw bytes; a missing or unreadable file throws filesystem_error before any
// table is parsed.
MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    const std::string startData = MandarinFile::contents(directory / "jieba_hmm_start.bin");
    const std::string transData = MandarinFile::contents(directory / "jieba_hmm_trans.bin");
    const std::string emitData = MandarinFile::contents(directory / "jieba_hmm_emit.bin");
    return MandarinJiebaHmmTables(startData, transData, emitData);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded(const Row& start, const std::array<Row, 4>& trans,
                                                                const Emissions& emit) {
    Encoded out;
    for (double value : start) appendFloat(out.start, value);
    for (const Row& row : trans)
        for (double value : row) appendFloat(out.trans, value);
    // Records are keyed by the first scalar of each key and sorted, so they come out in code point
    // order whatever the map's order; an empty key is skipped since it has no code point.
    std::vector<std::pair<char32_t, const Row*>> rows;
    rows.reserve(emit.size());
    for (const auto& [character, row] : emit)
        if (!character.empty()) rows.emplace_back(TtsText::firstScalar(character), &row);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [codePoint, row] : rows) {
        appendUInt32(out.emit, codePoint);
        for (double value : *row) appendFloat(out.emit, value);
    }
    return out;
}

}  // namespace vocalith
