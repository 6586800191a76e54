/*
 * Wraps a loaded digest backend's create, update, finish and destroy functions in a Digest that
 * owns one backend context. The required order is to construct, call update any number of times,
 * then call finalize once. After that, and on a moved-from object, both update and finalize throw
 * logic_error. Helpers run a Digest over a string, over a file read in blocks, or over a git blob
 * header followed by a file, and print the result in lower-case hex.
 */
#include "Platform/Crypto/Digest.hpp"

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "Platform/Backend/BackendTable.hpp"
#include "Platform/Crypto/DigestBackendApi.h"

namespace platform::crypto {

namespace {

// The OpenSSL backend's table, loaded with the first digest. Throws platform::BackendUnavailable.
const QuilletDigestBackendV1& backend() {
    return openBackendTable<QuilletDigestBackendV1>(QUILLET_DIGEST_BACKEND_FILE, QUILLET_DIGEST_BACKEND_SYMBOL,
                                                    QUILLET_DIGEST_BACKEND_ABI);
}

}  // namespace

// destroy is called only when create succeeded, so a failed constructor leaves nothing to free.
struct Digest::Context {
    void* digest = nullptr;
    bool finished = false;
    ~Context() {
        if (digest != nullptr) backend().destroy(digest);
    }
};

Digest::Digest(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    context_->digest = backend().create(algorithm == Algorithm::sha1 ? QUILLET_DIGEST_SHA1 : QUILLET_DIGEST_SHA256);
    if (context_->digest == nullptr) throw std::runtime_error("digest initialisation failed");
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
// A move leaves the source with a null context_, which update and finalize report as already
// finalised.
Digest& Digest::operator=(Digest&& other) noexcept = default;

void Digest::update(const void* data, std::size_t size) {
    if (!context_ || context_->finished) throw std::logic_error("digest already finalised");
    // An empty update returns before touching the backend.
    if (size == 0) return;
    if (backend().update(context_->digest, data, size) != 1) throw std::runtime_error("digest update failed");
}

std::vector<std::uint8_t> Digest::finalize() {
    if (!context_ || context_->finished) throw std::logic_error("digest already finalised");
    // 64 bytes leave room for either result, 20 or 32. A reported length above that is treated as
    // failure, and finished is set only after success.
    std::vector<std::uint8_t> out(64);
    std::size_t length = 0;
    if (backend().finish(context_->digest, out.data(), &length) != 1 || length > out.size()) {
        throw std::runtime_error("digest final failed");
    }
    context_->finished = true;
    out.resize(length);
    return out;
}

// Each byte gives two characters, high nibble first: 0xA7 becomes "a7", and an empty span gives
// "".
std::string hexString(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

namespace {

std::string hexDigest(Digest::Algorithm algorithm, std::string_view bytes) {
    Digest digest(algorithm);
    digest.update(bytes);
    return hexString(digest.finalize());
}

// Feeds a file into a digest; false when it cannot be opened or read.
bool feedFile(Digest& digest, const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        // A short read means end of file or an error, and ferror tells them apart. A 2.5 MiB file
        // takes two full reads and then a short one. A file of exactly 1 MiB takes one full read
        // and then a read of 0.
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
        if (n > 0) digest.update(buffer.data(), n);
        if (n < buffer.size()) {
            ok = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    return ok;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) { return hexDigest(Digest::Algorithm::sha256, bytes); }
std::string sha1Hex(std::string_view bytes) { return hexDigest(Digest::Algorithm::sha1, bytes); }

std::optional<std::string> fileDigestHex(const std::filesystem::path& path, Digest::Algorithm algorithm) {
    Digest digest(algorithm);
    if (!feedFile(digest, path)) return std::nullopt;
    return hexString(digest.finalize());
}

// The size is read before the content. An 11-byte file gets the header "blob 11" plus its zero
// byte, 8 bytes hashed ahead of the content.
std::optional<std::string> gitBlobSha1HexOfFile(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    Digest digest(Digest::Algorithm::sha1);
    std::string header = "blob " + std::to_string(size);
    digest.update(header.data(), header.size() + 1);  // the terminating zero byte belongs to the header
    if (!feedFile(digest, path)) return std::nullopt;
    return hexString(digest.finalize());
}

}  // namespace platform::crypto
