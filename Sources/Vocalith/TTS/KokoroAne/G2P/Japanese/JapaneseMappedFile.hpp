#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace vocalith {

// A whole file mapped read-only for the life of the object; a file that cannot be opened or read fails
// with the system's own error.
class JapaneseMappedFile {
public:
    explicit JapaneseMappedFile(const std::filesystem::path& file);
    ~JapaneseMappedFile();
    JapaneseMappedFile(const JapaneseMappedFile&) = delete;
    JapaneseMappedFile& operator=(const JapaneseMappedFile&) = delete;

    std::span<const uint8_t> bytes() const { return {data_, size_}; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace vocalith
