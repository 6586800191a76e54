/*
 * Reads a compiled MeCab dictionary from mapped files. Each of the two lexicons (system and
 * unknown words) holds a header, a double-array trie, 16-byte token records and a section of
 * feature text. char.bin holds category names and an info word per character, and matrix.bin holds
 * the connection costs. The constructor maps and checks each file and requires both lexicons'
 * context counts to match the matrix, so later reads stay inside sections of known size. A lookup
 * walks the trie from a byte offset of a key, reports every prefix that ends at a leaf, and
 * expands each one into its token records.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"

#include <algorithm>
#include <cstring>

#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseMappedFile.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// The header's fields read here are the version at offset 4, and the counts of words, left and
// right contexts at 12, 16 and 20. After them come the sizes of the trie, token and feature
// sections at 24, 28 and 32.
constexpr int64_t headerSize = 72;
constexpr int64_t categoryNameSize = 32;
// The table has 0xFFFF entries, covering U+0000–U+FFFE.
constexpr int64_t charMapEntries = 0xFFFF;  // U+0000 to U+FFFE

// memcpy allows reads at unaligned offsets. The caller must keep offset+4 within the bytes, and
// the size checks below set the bounds that make this hold.
uint32_t u32At(std::span<const uint8_t> bytes, int64_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;  // the files are little-endian, as is every machine we build for
}

uint16_t u16At(std::span<const uint8_t> bytes, int64_t offset) {
    uint16_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 2);
    return value;
}

int16_t i16At(std::span<const uint8_t> bytes, int64_t offset) {
    return static_cast<int16_t>(u16At(bytes, offset));
}

// Strict decoding rejects lead bytes C0, C1 and F5 and above, truncated sequences, bad
// continuation bytes, overlong three- and four-byte forms, surrogates and values above U+10FFFF.
// Example: E0 80 80 decodes to 0, which is below 0x800, so it is rejected.
bool japaneseMecabDictionaryIsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // The mask keeps the lead byte's payload bits: 0x1F for a two-byte sequence, 0x0F for
        // three bytes and 0x07 for four.
        uint32_t scalar = lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            scalar = (scalar << 6) | (next & 0x3F);
        }
        if ((length == 3 && scalar < 0x800) || (length == 4 && (scalar < 0x10000 || scalar > 0x10FFFF)) ||
            (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Dictionary texts are UTF-8 by contract; a damaged one reads with U+FFFD in place of bad bytes.
std::string repairedUtf8(std::span<const uint8_t> bytes) {
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Valid text is copied as it is; otherwise decoding and re-encoding swap each bad sequence for
    // U+FFFD.
    return japaneseMecabDictionaryIsValidUtf8(raw) ? std::string(raw) : TtsText::utf8(TtsText::scalars(raw));
}

// The mapping is shared so that the spans taken from it stay valid for as long as the lexicon or
// dictionary holds the pointer.
std::shared_ptr<const JapaneseMappedFile> mapFile(const std::filesystem::path& file) {
    return std::make_shared<const JapaneseMappedFile>(file);
}

}  // namespace

// MARK: - Checks

void JapaneseMecabDictionary::validateLexicon(std::span<const uint8_t> bytes, const std::string& name) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    if (size < headerSize) throw KokoroAneError::modelNotLoaded("MeCab dictionary " + name + " is truncated");
    uint32_t version = u32At(bytes, 4);
    // Only format version 102 is accepted.
    if (version != 102) {
        throw KokoroAneError::modelNotLoaded("MeCab dictionary " + name + " has version " + std::to_string(version) +
                                             ", expected 102");
    }
    const int64_t words = u32At(bytes, 12), left = u32At(bytes, 16), right = u32At(bytes, 20);
    const int64_t dsize = u32At(bytes, 24), tsize = u32At(bytes, 28), fsize = u32At(bytes, 32);
    // The trie section must be a whole number of 8-byte units and the token section a whole number
    // of 16-byte records.
    if (words == 0 || left == 0 || right == 0 || dsize == 0 || tsize == 0 || fsize == 0 || dsize % 8 != 0 ||
        tsize % 16 != 0) {
        throw KokoroAneError::modelNotLoaded("MeCab dictionary " + name + " has an empty section");
    }
    // Each section size may be near 4 GiB: the sum is taken in 64 bits so it cannot wrap onto the file size.
    const int64_t implied = headerSize + dsize + tsize + fsize;
    // Requiring an exact match means every offset derived from the header later lies inside the
    // file.
    if (implied != size) {
        throw KokoroAneError::modelNotLoaded("MeCab dictionary " + name + " is " + std::to_string(size) +
                                             " bytes, header implies " + std::to_string(implied));
    }
}

// char.bin is a 4-byte category count, one 32-byte name per category and 0xFFFF four-byte info
// words. Example: with 2 categories the file must be 4 + 64 + 262140 = 262208 bytes.
void JapaneseMecabDictionary::validateCharCategories(std::span<const uint8_t> bytes) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    if (size < 4) throw KokoroAneError::modelNotLoaded("MeCab char.bin is truncated");
    const int64_t n = u32At(bytes, 0);
    if (n == 0 || size != categoryNameSize * n + 4 + 4 * charMapEntries) {
        throw KokoroAneError::modelNotLoaded("MeCab char.bin is " + std::to_string(size) + " bytes with " +
                                             std::to_string(n) + " categories");
    }
}

// matrix.bin is two 16-bit context counts followed by a 2-byte cost for each left/right pair.
// Example: 2×3 contexts give 4 + 12 = 16 bytes.
void JapaneseMecabDictionary::validateConnectionMatrix(std::span<const uint8_t> bytes) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    if (size < 4) throw KokoroAneError::modelNotLoaded("MeCab matrix.bin is truncated");
    const int64_t left = u16At(bytes, 0), right = u16At(bytes, 2);
    if (left == 0 || right == 0 || size != 4 + 2 * left * right) {
        throw KokoroAneError::modelNotLoaded("MeCab matrix.bin is " + std::to_string(size) + " bytes for " +
                                             std::to_string(left) + "\u00D7" + std::to_string(right) + " contexts");
    }
}

// Known file names get their own structure check; any other asset only has to be non-empty.
void JapaneseMecabDictionary::validateAsset(const std::string& name, const std::filesystem::path& file) {
    JapaneseMappedFile mapped(file);
    auto bytes = mapped.bytes();
    if (name == KokoroAneConstants::japaneseSystemDictionaryFile ||
        name == KokoroAneConstants::japaneseUnknownDictionaryFile) {
        validateLexicon(bytes, name);
    } else if (name == KokoroAneConstants::japaneseCharCategoryFile) {
        validateCharCategories(bytes);
    } else if (name == KokoroAneConstants::japaneseConnectionMatrixFile) {
        validateConnectionMatrix(bytes);
    } else if (bytes.empty()) {
        throw KokoroAneError::modelNotLoaded("Japanese G2P asset " + name + " is empty");
    }
}

// MARK: - Lexicon

JapaneseMecabDictionary::Lexicon::Lexicon(const std::filesystem::path& url) : file_(mapFile(url)) {
    // data_ points into the mapping that file_ keeps alive for as long as the lexicon exists.
    data_ = file_->bytes();
    validateLexicon(data_, url.filename().string());
    const int64_t dsize = u32At(data_, 24), tsize = u32At(data_, 28), fsize = u32At(data_, 32);
    leftSize_ = u32At(data_, 16);
    rightSize_ = u32At(data_, 20);
    dartsUnits_ = dsize / 8;
    // The token records follow the trie, and the feature text follows the tokens, in the order the
    // header sizes give.
    tokensOffset_ = headerSize + dsize;
    tokenCount_ = tsize / 16;
    featuresOffset_ = headerSize + dsize + tsize;
    featuresLength_ = fsize;
}

// Walks the double array from the root. At each depth the unit at base b is a leaf if its check
// equals b and its base is negative, and its value is -base-1. The transition on byte c goes to
// b+c+1, which is valid only if that unit's check equals b. Every leaf met reports a match with
// the prefix length in bytes, counted from start.
template <typename Visit>
void JapaneseMecabDictionary::Lexicon::searchPrefixes(std::span<const uint8_t> key, int64_t start,
                                                      Visit&& visit) const {
    const int64_t units = dartsUnits_;
    if (units < 1) return;
    const int64_t end = static_cast<int64_t>(key.size());
    // A negative start is clamped to 0; a start at or past the end of the key tests only the
    // root's leaf, with length 0.
    start = std::max<int64_t>(start, 0);
    // The lattice asks this for every character of a text: units are read straight from the mapped
    // array, base and check together.
    const uint8_t* const darts = data_.data() + dartsOffset_;
    struct Unit {
        int32_t base;
        uint32_t check;
    };
    const auto unitAt = [darts](int64_t k) {
        Unit unit;
        std::memcpy(&unit, darts + 8 * k, sizeof unit);
        return unit;
    };
    auto leafAt = [&](int64_t b, int64_t length) {
        // A leaf index outside the array is ignored rather than read.
        if (b < 0 || b >= units) return;
        const Unit leaf = unitAt(b);
        if (leaf.check == static_cast<uint32_t>(b) && leaf.base < 0) visit(PrefixMatch{-static_cast<int64_t>(leaf.base) - 1, length});
    };
    int64_t b = unitAt(0).base;
    for (int64_t i = start; i < end; ++i) {
        leafAt(b, i - start);
        // A negative base only occurs in a damaged array; its transitions would be meaningless.
        if (b < 0) return;
        // b is not negative here and a byte is at most 255, so p is at least 1 and only the upper
        // bound needs a check.
        const int64_t p = b + key[static_cast<size_t>(i)] + 1;
        if (p >= units) return;
        const Unit next = unitAt(p);
        if (next.check != static_cast<uint32_t>(b)) return;
        b = next.base;
    }
    // The final leaf test covers a prefix that uses all the remaining bytes of the key.
    leafAt(b, std::max<int64_t>(end - start, 0));
}

std::vector<JapaneseMecabDictionary::PrefixMatch> JapaneseMecabDictionary::Lexicon::commonPrefixSearch(
    std::span<const uint8_t> key, int64_t start) const {
    std::vector<PrefixMatch> result;
    searchPrefixes(key, start, [&](PrefixMatch match) { result.push_back(match); });
    return result;
}

void JapaneseMecabDictionary::Lexicon::appendEntries(std::span<const uint8_t> key, int64_t start,
                                                     std::vector<Entry>& out) const {
    searchPrefixes(key, start, [&](PrefixMatch match) {
        // A leaf value packs the record count in its low 8 bits and the first token index above
        // them. Example: the value 0x1203 gives 3 records starting at index 0x12.
        const int64_t count = match.value & 0xFF;
        const int64_t first = match.value >> 8;
        for (int64_t k = 0; k < count; ++k) {
            const int64_t index = first + k;
            // Indices outside the token section are skipped, so a bad value cannot read past the
            // records.
            if (index < 0 || index >= tokenCount_) continue;
            const int64_t at = tokensOffset_ + 16 * index;
            // Following the MeCab token layout, this reads the left and right context ids at bytes
            // 0 and 2, the word cost at byte 6 and the feature offset at byte 8.
            out.push_back(Entry{match.length, u16At(data_, at), u16At(data_, at + 2), i16At(data_, at + 6),
                                static_cast<int64_t>(u32At(data_, at + 8))});
        }
    });
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(std::span<const uint8_t> key,
                                                                                      int64_t start) const {
    std::vector<Entry> result;
    appendEntries(key, start, result);
    return result;
}

// Of all prefix matches from offset 0, only those spanning the whole key are kept.
std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entriesForExactKey(
    std::string_view key) const {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    std::vector<Entry> all = entries(bytes, 0);
    std::vector<Entry> result;
    for (const Entry& entry : all) {
        if (entry.byteLength == static_cast<int64_t>(key.size())) result.push_back(entry);
    }
    return result;
}

JapaneseMecabDictionary::Feature JapaneseMecabDictionary::Lexicon::feature(int64_t offset) const {
    // An offset outside the feature section gives an empty Feature.
    if (offset < 0 || offset >= featuresLength_) return {};
    // The text runs to its NUL or the end of the section; only its first three fields are read. A comma
    // is never part of a bad sequence nor of its replacement, so the fields split the same before and
    // after repair, and each is repaired on its own.
    const uint8_t* const text = data_.data() + featuresOffset_ + offset;
    const size_t available = static_cast<size_t>(featuresLength_ - offset);
    std::string fields[3];
    size_t field = 0, from = 0, at = 0;
    // The loop stops after the third field or at the end of the text; fields the text does not
    // reach stay empty.
    for (; field < 3; ++at) {
        const bool ends = at == available || text[at] == 0;
        if (ends || text[at] == ',') {
            fields[field++] = repairedUtf8({text + from, at - from});
            from = at + 1;
            if (ends) break;
        }
    }
    for (auto& value : fields) {
        // "*" marks a field with no value and is read as empty.
        if (value == "*") value.clear();
    }
    return Feature{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

// MARK: - Dictionary

JapaneseMecabDictionary::JapaneseMecabDictionary(const std::filesystem::path& directory)
    : system_(directory / KokoroAneConstants::japaneseSystemDictionaryFile),
      unknown_(directory / KokoroAneConstants::japaneseUnknownDictionaryFile) {
    charFile_ = mapFile(directory / KokoroAneConstants::japaneseCharCategoryFile);
    charData_ = charFile_->bytes();
    validateCharCategories(charData_);
    const int64_t n = u32At(charData_, 0);
    categoryNames_.reserve(static_cast<size_t>(n));
    for (int64_t t = 0; t < n; ++t) {
        auto field = charData_.subspan(static_cast<size_t>(4 + categoryNameSize * t), categoryNameSize);
        const void* nul = std::memchr(field.data(), 0, field.size());
        size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field.data()) : field.size();
        categoryNames_.push_back(repairedUtf8(field.subspan(0, length)));
        // The first category named DEFAULT is remembered as the fallback class for characters
        // beyond the table.
        if (categoryNames_.back() == "DEFAULT" && defaultCategoryIndex_ < 0) defaultCategoryIndex_ = t;
    }
    // The info table starts right after the count and the category names.
    charMapOffset_ = 4 + categoryNameSize * n;

    matrixFile_ = mapFile(directory / KokoroAneConstants::japaneseConnectionMatrixFile);
    matrix_ = matrixFile_->bytes();
    validateConnectionMatrix(matrix_);
    leftSize_ = u16At(matrix_, 0);
    rightSize_ = u16At(matrix_, 2);

    // A lexicon whose context counts differ from the matrix would index costs outside it, so a
    // mismatch is refused at load time.
    for (const Lexicon* lexicon : {&system_, &unknown_}) {
        if (lexicon->leftSize() != leftSize_ || lexicon->rightSize() != rightSize_) {
            throw KokoroAneError::modelNotLoaded(
                "MeCab dictionary contexts " + std::to_string(lexicon->leftSize()) + "\u00D7" +
                std::to_string(lexicon->rightSize()) + " do not match matrix.bin " + std::to_string(leftSize_) +
                "\u00D7" + std::to_string(rightSize_));
        }
    }
}

// The 32-bit info word holds a mask of category bits in bits 0–17, a default category in bits
// 18–25, a length in bits 26–29, and single flags in bits 30 and 31.
JapaneseMecabDictionary::CharInfo JapaneseMecabDictionary::charInfoAt(int64_t index) const {
    const uint32_t word = u32At(charData_, charMapOffset_ + 4 * index);
    return CharInfo{word & 0x3FFFF, (word >> 18) & 0xFF, (word >> 26) & 0xF, ((word >> 30) & 1) != 0,
                    ((word >> 31) & 1) != 0};
}

JapaneseMecabDictionary::CharInfo JapaneseMecabDictionary::charInfo(char32_t scalar) const {
    // Every scalar below U+FFFF has its own entry in the table.
    if (scalar < 0xFFFF) return charInfoAt(scalar);
    // The table stops at U+FFFE. Rare kanji beyond it would otherwise share U+0000's class (often a
    // control or space class) and be split off or lost; they read as a plain kanji (漢, not a numeral),
    // everything else as the default class.
    if (scalar >= 0x20000 && scalar <= 0x3FFFF) return charInfoAt(0x6F22);
    if (defaultCategoryIndex_ >= 0) {
        const int64_t d = defaultCategoryIndex_;
        // The built info sets only bit d of the mask when d < 18, since the mask is 18 bits wide;
        // it takes d as the default category and a length of 0. Example: d = 0 gives mask 1.
        return CharInfo{d < 18 ? (int64_t{1} << d) : 0, d, 0, true, false};
    }
    // Without a DEFAULT category, the character falls back to U+0000's entry.
    return charInfoAt(0);
}

}  // namespace vocalith
