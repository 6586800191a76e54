/*
 * Loads, checks and slices voice packs. Both loaders, for the binary file and for the JSON object
 * of numbered rows, end in the constructor, which insists on exactly rows × cols floats and
 * freezes them in a shared const vector. binaryData writes the same raw bytes the binary loader
 * reads, and slice picks one row by phoneme count and splits it into its two halves.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneVoicePack.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

namespace vocalith {

namespace {

// Floats are copied between file bytes and memory without byte swapping, so the build is refused
// on a big-endian host.
static_assert(std::endian::native == std::endian::little, "voice packs are stored little-endian");

constexpr int64_t rows = KokoroAneConstants::voicePackRows;
constexpr int64_t cols = KokoroAneConstants::voicePackCols;
constexpr int64_t valueCount = rows * cols;
constexpr int64_t kokoroAneVoicePackHalf = cols / 2;

// A double beyond float range narrows to an infinity instead of undefined behaviour.
float kokoroAneVoicePackNarrowed(double value) {
    constexpr double largest = std::numeric_limits<float>::max();
    // NaN fails both comparisons and passes through as NaN; 1e39 becomes positive infinity.
    if (value > largest) return std::numeric_limits<float>::infinity();
    if (value < -largest) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

}  // namespace

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> storage) {
    if (static_cast<int64_t>(storage.size()) != valueCount) {
        throw KokoroAneError::invalidVoicePack("expected " + std::to_string(valueCount) + " fp32 elements, got " +
                                               std::to_string(storage.size()));
    }
    storage_ = std::make_shared<const std::vector<float>>(std::move(storage));
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) throw KokoroAneError::voicePackMissing(file);
    // This throwing overload of file_size reports stat failures as a filesystem error rather than
    // a voice pack error.
    const std::uintmax_t bytes = std::filesystem::file_size(file);
    if (bytes % sizeof(float) != 0) {
        throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes) +
                                               " is not a multiple of sizeof(Float)=4");
    }
    // A file of the wrong size is refused before it is read, so a huge file costs nothing.
    if (bytes / sizeof(float) != static_cast<std::uintmax_t>(valueCount)) {
        throw KokoroAneError::invalidVoicePack("expected " + std::to_string(valueCount) + " fp32 elements, got " +
                                               std::to_string(bytes / sizeof(float)));
    }
    std::vector<float> values(static_cast<std::size_t>(valueCount));
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(bytes));
    if (in.gcount() != static_cast<std::streamsize>(bytes)) {
        // A short read may leave errno at zero, so the code falls back to EIO and the error code
        // is never zero.
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + file.string());
    }
    return KokoroAneVoicePack(std::move(values));
}

KokoroAneVoicePack KokoroAneVoicePack::loadFromJSON(std::span<const char> bytes) {
    // The parser's own text would reach the user; what matters is that the pack is no JSON.
    const nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    // With exceptions turned off, the parser marks bad input as discarded, and this check turns
    // that into invalidVoicePack.
    if (document.is_discarded()) throw KokoroAneError::invalidVoicePack("JSON voice pack is not valid JSON");
    if (!document.is_object()) throw KokoroAneError::invalidVoicePack("JSON voice pack is not an object");
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(valueCount));
    // Rows are read by key "1" through "rows" in order, so key n fills row n - 1; other keys are
    // ignored, and the order of keys in the file does not matter.
    for (int64_t n = 1; n <= rows; ++n) {
        const auto row = document.find(std::to_string(n));
        const bool usable = row != document.end() && row->is_array() && static_cast<int64_t>(row->size()) == cols &&
                            std::all_of(row->begin(), row->end(), [](const nlohmann::json& v) { return v.is_number(); });
        if (!usable) {
            throw KokoroAneError::invalidVoicePack("JSON voice pack row " + std::to_string(n) +
                                                   " missing or not 256 numbers");
        }
        for (const auto& value : *row) values.push_back(kokoroAneVoicePackNarrowed(value.get<double>()));
    }
    return KokoroAneVoicePack(std::move(values));
}

std::string KokoroAneVoicePack::binaryData() const {
    std::string bytes(storage_->size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), storage_->data(), bytes.size());
    return bytes;
}

KokoroAneVoicePack::Slice KokoroAneVoicePack::slice(int64_t phonemeCount) const {
    // Worked: 0 or 1 phonemes use row 0, 5 phonemes use row 4, and any count past the last row
    // uses the last row.
    const int64_t row = phonemeCount <= 1 ? 0 : std::min(phonemeCount - 1, rows - 1);
    const auto start = storage_->begin() + row * cols;
    // styleS takes the second half of the row and styleTimbre the first, matching the
    // timbre-then-prosody column order.
    return Slice{std::vector<float>(start + kokoroAneVoicePackHalf, start + cols), std::vector<float>(start, start + kokoroAneVoicePackHalf)};
}

}  // namespace vocalith
