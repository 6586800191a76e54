#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vocalith {

// One voice: 510 style rows of 256 floats, row r being the style for r + 1 phonemes. Columns 0-127 are
// the timbre half, 128-255 the prosody half. Every pack holds exactly 510 × 256 values. The values are
// immutable and shared, so a copy of a pack (one per synthesized chunk) copies no values.
class KokoroAneVoicePack {
public:
    struct Slice {
        std::vector<float> styleS;
        std::vector<float> styleTimbre;
    };

    // Throws KokoroAneError::invalidVoicePack unless `storage` holds exactly 130,560 values.
    explicit KokoroAneVoicePack(std::vector<float> storage);

    // The binary form: 522,240 bytes of little-endian floats. Throws KokoroAneError (voicePackMissing,
    // invalidVoicePack); read errors pass through.
    static KokoroAneVoicePack load(const std::filesystem::path& file);
    // The JSON form, rows "1" to "510". Throws KokoroAneError::invalidVoicePack; JSON errors pass through.
    static KokoroAneVoicePack loadFromJSON(std::span<const char> bytes);

    const std::vector<float>& storage() const { return *storage_; }
    std::string binaryData() const;
    // The two halves of the row for `phonemeCount` phonemes (clamped to the rows there are).
    Slice slice(int64_t phonemeCount) const;

private:
    std::shared_ptr<const std::vector<float>> storage_;
};

}  // namespace vocalith
