// The only code that sees libcurl: HTTP transfers behind the plain C table of NetBackendApi.h.
#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Net/NetBackendApi.h"
#include "Platform/Net/UrlError.hpp"

namespace {

using platform::net::UrlError;
using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 20;
// Measured on loopback against static servers: 256 KiB reads match the curl program; 16 KiB (the default)
// costs a fifth of the throughput in system calls, and 1 MiB as much again in cache misses, the buffer no
// longer fitting the cache between the read and the write to disk.
constexpr long kReceiveBufferBytes = 256 * 1024;

// Counts the forks this process came out of: a thread's transport made before the last one was inherited
// from the parent, and its connections are the parent's.
std::atomic<unsigned> forkGeneration{0};

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    });
}

int mapCurlCode(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return UrlError::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST: return UrlError::cannotFindHost;
        case CURLE_COULDNT_RESOLVE_PROXY: return UrlError::dnsLookupFailed;
        case CURLE_COULDNT_CONNECT: return UrlError::cannotConnectToHost;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return UrlError::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return UrlError::secureConnectionFailed;
        case CURLE_URL_MALFORMAT: return UrlError::badURL;
        case CURLE_UNSUPPORTED_PROTOCOL: return UrlError::unsupportedURL;
        case CURLE_TOO_MANY_REDIRECTS: return UrlError::httpTooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY: return UrlError::badServerResponse;
        case CURLE_ABORTED_BY_CALLBACK: return UrlError::cancelled;
        default: return UrlError::unknown;
    }
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

bool namesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    return text.substr(begin, end - begin);
}

// Resolver and TLS session caches of one session, shared by its transfers on every thread. The session and
// each running transfer hold a reference: a session destroyed under a running transfer (the process-wide
// session at exit, while a worker still downloads) leaves the caches to that transfer, which frees them.
struct SessionCaches {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::atomic<int> references{1};

    void retain() { references.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (share != nullptr) curl_share_cleanup(share);
        delete this;
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<SessionCaches*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<SessionCaches*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

// The calling thread's transfer handle and its connection cache (held by the event loop). libcurl's
// connection cache must not be used by two threads at once, so each thread has its own; connections end
// with the thread.
struct ThreadTransport {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    unsigned generation = 0;

    ThreadTransport() { open(); }
    ~ThreadTransport() {
        if (!inherited()) close();
    }
    void open() {
        generation = forkGeneration.load(std::memory_order_relaxed);
        multi = curl_multi_init();
        easy = curl_easy_init();
    }
    void close() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
    bool inherited() const { return generation != forkGeneration.load(std::memory_order_relaxed); }
    bool usable() const { return multi != nullptr && easy != nullptr; }
};

ThreadTransport& threadTransport() {
    thread_local ThreadTransport transport;
    // A forked child leaves the handles it inherited untouched, neither used nor cleaned up (that would
    // end the parent's TLS sessions on their sockets), and builds its own.
    if (transport.inherited()) transport.open();
    return transport;
}

// State of one transfer, reached from libcurl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const QuilletNetEvents* events = nullptr;
    bool followsRedirects = true;
    int pendingStatus = 0;
    std::vector<std::pair<std::string, std::string>> pendingHeaders;
    bool responseAllowed = false;
    bool stopped = false;  // an event asked to end the transfer
    const char* internalFailure = nullptr;  // why a callback failed; nothing may unwind through libcurl
    Clock::time_point lastActivity = Clock::now();

    bool cancelled() const { return events->isCancelled(events->context) != 0; }

    bool deliverResponse() {
        std::vector<QuilletNetField> fields;
        fields.reserve(pendingHeaders.size());
        for (const auto& [name, value] : pendingHeaders) fields.push_back({name.data(), name.size(), value.data(), value.size()});
        char* effective = nullptr;
        const bool known = curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr;
        return events->response(events->context, pendingStatus, known ? effective : "", fields.data(), fields.size()) != 0;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        auto* self = static_cast<Transfer*>(user);
        try {
            return headerLine(self, data, size * count);
        } catch (const std::bad_alloc&) {
            self->internalFailure = "out of memory";
        } catch (...) {
            self->internalFailure = "internal error";
        }
        return 0;
    }

    static std::size_t headerLine(Transfer* self, char* data, std::size_t length) {
        if (self->cancelled()) return 0;
        self->lastActivity = Clock::now();
        std::string_view line(data, length);
        if (line.substr(0, 5) == "HTTP/") {
            // A new header block starts (first response, or one after a redirect or an interim answer).
            self->pendingHeaders.clear();
            self->pendingStatus = 0;
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                std::string_view rest = line.substr(space + 1);
                int status = 0;
                auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), status);
                if (ec == std::errc()) self->pendingStatus = status;
            }
            return length;
        }
        if (line == "\r\n" || line == "\n") {
            int status = self->pendingStatus;
            if (status < 200) return length;  // interim answer; the real one follows
            if (self->followsRedirects && isRedirect(status) &&
                std::any_of(self->pendingHeaders.begin(), self->pendingHeaders.end(),
                            [](const auto& field) { return namesEqual(field.first, "Location"); })) {
                return length;
            }
            if (!self->deliverResponse()) {
                self->stopped = true;
                return 0;
            }
            self->responseAllowed = true;
            return length;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0) {
            self->pendingHeaders.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return length;
    }

    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        auto* self = static_cast<Transfer*>(user);
        std::size_t length = size * count;
        if (self->cancelled()) return CURL_WRITEFUNC_ERROR;
        self->lastActivity = Clock::now();
        if (!self->responseAllowed) return length;  // bodies of answers that were not delivered
        if (self->events->data(self->events->context, data, length) == 0) {
            self->stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
        return static_cast<Transfer*>(user)->cancelled() ? 1 : 0;
    }
};

void fail(QuilletNetResult* result, int code, const char* detail) {
    result->code = code;
    std::snprintf(result->detail, sizeof result->detail, "%s", detail);
}

void* sessionCreate() {
    initialiseOnce();
    auto* caches = new (std::nothrow) SessionCaches;
    if (caches == nullptr) return nullptr;
    caches->share = curl_share_init();
    if (caches->share != nullptr) {
        curl_share_setopt(caches->share, CURLSHOPT_LOCKFUNC, &SessionCaches::lock);
        curl_share_setopt(caches->share, CURLSHOPT_UNLOCKFUNC, &SessionCaches::unlock);
        curl_share_setopt(caches->share, CURLSHOPT_USERDATA, caches);
        curl_share_setopt(caches->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(caches->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return caches;
}

void sessionDestroy(void* session) {
    if (session != nullptr) static_cast<SessionCaches*>(session)->release();
}

void transfer(void* session, const QuilletNetRequest* request, const QuilletNetEvents* events, QuilletNetResult* result) {
    result->code = 0;
    result->detail[0] = '\0';
    initialiseOnce();
    ThreadTransport& transport = threadTransport();
    if (!transport.usable()) return fail(result, UrlError::unknown, "transport initialisation failed");
    auto* caches = static_cast<SessionCaches*>(session);
    if (caches != nullptr) caches->retain();
    struct Release {
        SessionCaches* caches;
        ~Release() {
            if (caches != nullptr) caches->release();
        }
    } releaseOnReturn{caches};
    CURL* easy = transport.easy;
    CURLM* multi = transport.multi;

    // Every option of the previous transfer goes; its connections stay in the event loop's cache.
    curl_easy_reset(easy);
    Transfer state;
    state.easy = easy;
    state.events = events;

    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_URL, request->url);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    if (caches != nullptr && caches->share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, caches->share);
    const std::string_view method = request->method;
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request->method);
    }
    // The idle limit is checked in the loop below: libcurl's low-speed check averages over whole seconds
    // and fires late.
    if (request->idleLimitMs > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request->idleLimitMs));
    // Without a setting of its own libcurl reads the proxy variables of the environment itself.
    if (request->proxyMode == QUILLET_NET_PROXY_NONE) {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    } else if (request->proxyMode == QUILLET_NET_PROXY_URL && request->proxyUrl != nullptr) {
        curl_easy_setopt(easy, CURLOPT_PROXY, request->proxyUrl);
    }

    curl_slist* headers = nullptr;
    for (std::size_t i = 0; i < request->headerCount; ++i) {
        curl_slist* grown = curl_slist_append(headers, request->headerLines[i]);
        if (grown == nullptr) {
            curl_slist_free_all(headers);
            curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
            return fail(result, UrlError::unknown, "out of memory");
        }
        headers = grown;
    }
    if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    curl_multi_add_handle(multi, easy);
    events->bind(events->context, multi);

    CURLcode code = CURLE_OK;
    state.lastActivity = Clock::now();
    for (;;) {
        if (state.cancelled()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) code = message->data.result;
            }
            break;
        }
        int waitMs = 1000;
        if (request->idleLimitMs > 0) {
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state.lastActivity).count();
            if (idle >= request->idleLimitMs) {
                code = CURLE_OPERATION_TIMEDOUT;
                std::snprintf(errorBuffer, sizeof errorBuffer, "no data for %lld ms", static_cast<long long>(idle));
                break;
            }
            waitMs = static_cast<int>(std::min<long long>(waitMs, request->idleLimitMs - idle + 1));
        }
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }

    events->bind(events->context, nullptr);
    // A transfer left unfinished takes its connection with it; a finished one leaves it for the next.
    curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    if (state.internalFailure != nullptr) return fail(result, UrlError::unknown, state.internalFailure);
    if (state.stopped || code == CURLE_OK) return;
    fail(result, mapCurlCode(code), errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code));
}

void wake(void* waker) {
    if (waker != nullptr) curl_multi_wakeup(static_cast<CURLM*>(waker));
}

const QuilletNetBackendV1 table = {QUILLET_NET_BACKEND_ABI, &sessionCreate, &sessionDestroy, &transfer, &wake};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuilletNetBackendV1* quillet_net_backend_v1(void) { return &table; }
