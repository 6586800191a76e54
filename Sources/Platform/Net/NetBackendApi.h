/* The C boundary between platform::net and its libcurl backend library. Both sides include this header;
   nothing of libcurl crosses it. The network stack (libcurl and the TLS and resolver libraries under it)
   is loaded on the first transfer, not when a program starts. */
#ifndef QUILLET_NET_BACKEND_API_H
#define QUILLET_NET_BACKEND_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLET_NET_BACKEND_FILE "libquillet_net_backend.so"
#define QUILLET_NET_BACKEND_SYMBOL "quillet_net_backend_v1"
#define QUILLET_NET_BACKEND_ABI 1

/* How a transfer reaches its origin. */
enum {
    QUILLET_NET_PROXY_ENVIRONMENT = 0, /* the transport's own reading of the proxy variables */
    QUILLET_NET_PROXY_NONE = 1,        /* straight to the origin */
    QUILLET_NET_PROXY_URL = 2          /* through proxyUrl */
};

typedef struct QuilletNetRequest {
    const char* url; /* http or https, already checked */
    const char* method;
    const char* const* headerLines; /* "Name: value", or "Name;" for an empty value */
    size_t headerCount;
    int64_t idleLimitMs; /* give up after this long without traffic; 0 for no limit */
    int proxyMode;
    const char* proxyUrl;
} QuilletNetRequest;

typedef struct QuilletNetField {
    const char* name;
    size_t nameLength;
    const char* value;
    size_t valueLength;
} QuilletNetField;

/* Events of one transfer, called on the thread that runs it. */
typedef struct QuilletNetEvents {
    void* context;
    /* The transfer's wake-up target while it runs, then NULL: `wake` on it interrupts the transfer's wait
       so that a cancellation is seen at once. */
    void (*bind)(void* context, void* waker);
    int (*isCancelled)(void* context);
    /* The final response's head (after redirects and interim answers). Nonzero goes on with its body. */
    int (*response)(void* context, int status, const char* url, const QuilletNetField* fields, size_t count);
    /* A piece of the body. Nonzero goes on. */
    int (*data)(void* context, const char* bytes, size_t size);
} QuilletNetEvents;

typedef struct QuilletNetResult {
    int code; /* 0, or a platform::net::UrlError code */
    char detail[256];
} QuilletNetResult;

typedef struct QuilletNetBackendV1 {
    uint32_t abi;
    /* Resolver and TLS session caches shared by a session's transfers; NULL on failure. */
    void* (*sessionCreate)(void);
    void (*sessionDestroy)(void* session);
    /* Runs one transfer on the calling thread. Connections are kept per thread and reused by its next
       transfers (of any session); they are never handed to another thread, nor used by a forked child. */
    void (*transfer)(void* session, const QuilletNetRequest* request, const QuilletNetEvents* events,
                     QuilletNetResult* result);
    /* Thread-safe. */
    void (*wake)(void* waker);
} QuilletNetBackendV1;

const QuilletNetBackendV1* quillet_net_backend_v1(void);

#ifdef __cplusplus
}
#endif

#endif
