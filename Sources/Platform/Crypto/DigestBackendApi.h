/* The C boundary between platform::crypto and its OpenSSL backend library. Both sides include this
   header; nothing of OpenSSL crosses it. libcrypto is loaded with the first digest, not when a program
   starts. */
#ifndef QUILLET_DIGEST_BACKEND_API_H
#define QUILLET_DIGEST_BACKEND_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLET_DIGEST_BACKEND_FILE "libquillet_digest_backend.so"
#define QUILLET_DIGEST_BACKEND_SYMBOL "quillet_digest_backend_v1"
#define QUILLET_DIGEST_BACKEND_ABI 1

enum { QUILLET_DIGEST_SHA1 = 1, QUILLET_DIGEST_SHA256 = 2 };

typedef struct QuilletDigestBackendV1 {
    uint32_t abi;
    /* NULL on failure. */
    void* (*create)(int algorithm);
    /* 1 on success. */
    int (*update)(void* digest, const void* data, size_t size);
    /* Writes the digest (at most 64 bytes) and its length; 1 on success. */
    int (*finish)(void* digest, uint8_t* out, size_t* length);
    void (*destroy)(void* digest);
} QuilletDigestBackendV1;

const QuilletDigestBackendV1* quillet_digest_backend_v1(void);

#ifdef __cplusplus
}
#endif

#endif
