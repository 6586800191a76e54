#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Vocalith/Shared/DefaultInitAllocator.hpp"
#include "Vocalith/TTS/Shared/SafetensorsError.hpp"

namespace vocalith {

// A tensor file in the safetensors format: an 8-byte little-endian header length, a JSON header naming
// each tensor's dtype, shape and byte span, then the data section. Every span is checked against the file
// when the header is parsed, so no read through an entry can leave the file. A file opened from disk
// reads only its header at first and each tensor's bytes when they are asked for, straight into the
// result: one copy, and no second image of a large file in memory. The open descriptor keeps reading the
// file that was opened even when another is renamed over it. Copies share the source; any thread may read.
class SafetensorsFile {
public:
    struct Entry {
        std::string dtype;
        std::vector<int64_t> shape;
        // Byte span relative to the data section, end exclusive.
        int64_t begin = 0;
        int64_t end = 0;
        int64_t byteCount() const { return end - begin; }
    };

    // How the header's numbers and stray keys are judged. `strict` requires integral numbers, rejects
    // negative dimensions and fails on a key whose value is not an object; `lenient` takes a number's
    // integer part, accepts any sign in a shape and skips such keys. Spans are checked the same way by both.
    enum class Rules { strict, lenient };

    struct Header {
        int64_t dataStart = 0;
        std::unordered_map<std::string, Entry> entries;
    };

    // Parses and checks the header; `fileName` only names the file in errors. `file` holds the whole file,
    // or, with `fileSize` given, at least its first 8 + header-length bytes. Throws SafetensorsError.
    static Header parseHeader(std::span<const uint8_t> file, std::string_view fileName, Rules rules,
                              std::optional<int64_t> fileSize = std::nullopt);

    // Opens the file and parses its header strictly. A read failure, now or in a later typed read (the
    // file shrank under us), is a std::filesystem::filesystem_error.
    static SafetensorsFile open(const std::filesystem::path& path);
    // The same over bytes already in memory.
    static SafetensorsFile fromBytes(std::vector<uint8_t> bytes, std::string fileName, Rules rules = Rules::strict);

    int64_t fileSize() const { return fileSize_; }
    const std::unordered_map<std::string, Entry>& entries() const { return entries_; }
    int64_t dataStart() const { return dataStart_; }

    // Throws SafetensorsError (missingTensor).
    const Entry& entry(std::string_view name) const;
    // Results are read straight into storage that was never cleared; a read that fails throws, and the
    // partly filled storage goes with it.
    template <class T>
    using Values = UninitializedVector<T>;

    // The entry's bytes; std::out_of_range for an entry whose span leaves this file's data section.
    Values<uint8_t> bytes(const Entry& entry) const;

    // "F32" values as they are, "F16" converted exactly.
    Values<float> floatValues(std::string_view name) const;
    Values<int32_t> int32Values(std::string_view name) const;

    class Source;

private:
    SafetensorsFile(std::shared_ptr<const Source> source, int64_t fileSize, Header header);
    // Copies `count` bytes at data-section offset `begin` into `out`.
    void read(const Entry& entry, void* out) const;
    // std::out_of_range unless the entry's span lies inside this file's data section.
    void checkSpan(const Entry& entry) const;

    std::shared_ptr<const Source> source_;
    int64_t fileSize_ = 0;
    int64_t dataStart_ = 0;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vocalith
