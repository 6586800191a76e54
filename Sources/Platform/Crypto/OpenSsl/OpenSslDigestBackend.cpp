// The only code that sees OpenSSL's libcrypto: message digests behind the C table of DigestBackendApi.h.
#include <openssl/evp.h>

#include "Platform/Crypto/DigestBackendApi.h"

namespace {

void* create(int algorithm) {
    const EVP_MD* md = algorithm == QUILLET_DIGEST_SHA1 ? EVP_sha1() : algorithm == QUILLET_DIGEST_SHA256 ? EVP_sha256() : nullptr;
    if (md == nullptr) return nullptr;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, md, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return nullptr;
    }
    return context;
}

int update(void* digest, const void* data, size_t size) {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest), data, size) == 1 ? 1 : 0;
}

int finish(void* digest, uint8_t* out, size_t* length) {
    static_assert(EVP_MAX_MD_SIZE <= 64);
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(digest), out, &written) != 1) return 0;
    *length = written;
    return 1;
}

void destroy(void* digest) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digest)); }

const QuilletDigestBackendV1 table = {QUILLET_DIGEST_BACKEND_ABI, &create, &update, &finish, &destroy};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuilletDigestBackendV1* quillet_digest_backend_v1(void) {
    return &table;
}
