#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

// An incremental message digest. Feed it with update(), read it once with finalize().
class Digest {
public:
    enum class Algorithm { sha1, sha256 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest bytes (20 for SHA-1, 32 for SHA-256); the object cannot be fed afterwards.
    std::vector<std::uint8_t> finalize();

    static std::size_t size(Algorithm algorithm) { return algorithm == Algorithm::sha1 ? 20 : 32; }

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal form of bytes.
std::string hexString(std::span<const std::uint8_t> bytes);

std::string sha256Hex(std::string_view bytes);
std::string sha1Hex(std::string_view bytes);

// Digest of a whole file read in blocks; absent when the file cannot be read.
std::optional<std::string> fileDigestHex(const std::filesystem::path& path, Digest::Algorithm algorithm);

// The git object id of a file's content: SHA-1 over "blob <size>\0" and the bytes.
std::optional<std::string> gitBlobSha1HexOfFile(const std::filesystem::path& path);

}  // namespace platform::crypto
