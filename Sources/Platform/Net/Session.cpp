#include "Platform/Net/Session.hpp"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>

#include "Platform/Net/Url.hpp"

namespace platform::net {

namespace {

// Large reads halve the system calls per byte on fast links; memory stays one buffer per transfer.
constexpr long kReceiveBufferBytes = 1024 * 1024;
constexpr long kMaxRedirects = 20;

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

std::string trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    return std::string(text.substr(begin, end - begin));
}

// State of one transfer, reached from curl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    TransferDelegate* delegate = nullptr;
    std::shared_ptr<TransferHandle> handle;

    int pendingStatus = 0;
    HeaderFields pendingHeaders;
    std::optional<Response> response;
    bool responseAllowed = false;
    bool rejectedByDelegate = false;
    bool followsRedirects = true;
    // An exception of the delegate; it must not unwind through curl, so it waits here until cleanup.
    std::exception_ptr delegateFailure;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        std::size_t length = size * count;
        if (self->handle->isCancelled()) return 0;
        self->lastActivity = std::chrono::steady_clock::now();
        std::string_view line(data, length);
        if (line.substr(0, 5) == "HTTP/") {
            // A new header block starts (first response, or one after a redirect or an interim answer).
            self->pendingHeaders = HeaderFields();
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
            if (self->followsRedirects && isRedirect(status) && self->pendingHeaders.contains("Location")) return length;
            Response response;
            response.statusCode = status;
            response.headers = std::move(self->pendingHeaders);
            self->pendingHeaders = HeaderFields();
            char* effective = nullptr;
            if (curl_easy_getinfo(self->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) response.url = effective;
            if (auto length = response.headers.value("Content-Length");
                length && !response.headers.contains("Transfer-Encoding")) {
                std::int64_t value = -1;
                std::string text = trim(*length);
                auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
                if (ec == std::errc() && ptr == text.data() + text.size() && value >= 0) response.expectedContentLength = value;
            }
            self->response = response;
            TransferDelegate::Disposition disposition;
            try {
                disposition = self->delegate->didReceiveResponse(*self->response);
            } catch (...) {
                self->delegateFailure = std::current_exception();
                return 0;
            }
            if (disposition == TransferDelegate::Disposition::cancel) {
                self->rejectedByDelegate = true;
                return 0;
            }
            self->responseAllowed = true;
            return length;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0) {
            self->pendingHeaders.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return length;
    }

    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        std::size_t length = size * count;
        if (self->handle->isCancelled()) return CURL_WRITEFUNC_ERROR;
        self->lastActivity = std::chrono::steady_clock::now();
        if (!self->responseAllowed) return length;  // bodies of answers that were not delivered
        try {
            self->delegate->didReceiveData(data, length);
        } catch (...) {
            self->delegateFailure = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        if (self->handle->isCancelled()) return CURL_WRITEFUNC_ERROR;
        return length;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Transfer*>(user);
        return self->handle->isCancelled() ? 1 : 0;
    }
};

std::string proxyText(const ProxyEndpoint& endpoint) {
    std::string host = endpoint.host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(endpoint.port);
}

struct BodyCollector : TransferDelegate {
    std::string body;
    std::size_t limit = 0;
    bool exceeded = false;
    std::shared_ptr<TransferHandle> handle;

    void didStart(const std::shared_ptr<TransferHandle>& h) override { handle = h; }
    Disposition didReceiveResponse(const Response& response) override {
        if (response.expectedContentLength > 0 && static_cast<std::uint64_t>(response.expectedContentLength) <= limit) {
            body.reserve(static_cast<std::size_t>(response.expectedContentLength));
        }
        return Disposition::allow;
    }
    void didReceiveData(const char* bytes, std::size_t size) override {
        if (body.size() + size > limit) {
            exceeded = true;
            handle->cancel();
            return;
        }
        body.append(bytes, size);
    }
};

}  // namespace

struct Session::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

Session::Session(SessionConfiguration configuration)
    : configuration_(std::move(configuration)), shared_(std::make_unique<Shared>()) {
    initialiseCurlOnce();
    shared_->share = curl_share_init();
    if (shared_->share != nullptr) {
        curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        // Connections are not shared: libcurl does not support one connection cache across concurrent
        // threads, and transfers of one session run on several.
    }
}

Session::~Session() {
    if (shared_ && shared_->share != nullptr) curl_share_cleanup(shared_->share);
}

TransferOutcome Session::stream(const Request& request, TransferDelegate& delegate, std::stop_token stop) {
    TransferOutcome outcome;
    auto handle = std::make_shared<TransferHandle>();
    delegate.didStart(handle);

    std::stop_callback onStop(stop, [&handle] { handle->cancel(); });
    if (handle->isCancelled()) {
        outcome.error = UrlError(UrlError::cancelled, "cancelled before start");
        return outcome;
    }

    auto parsed = Url::parse(request.url);
    if (!parsed || parsed->scheme().empty() || !parsed->host()) {
        outcome.error = UrlError(UrlError::badURL, request.url);
        return outcome;
    }
    std::string scheme = parsed->scheme();
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") {
        outcome.error = UrlError(UrlError::unsupportedURL, request.url);
        return outcome;
    }

    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        outcome.error = UrlError(UrlError::unknown, "transport initialisation failed");
        return outcome;
    }

    Transfer transfer;
    transfer.easy = easy;
    transfer.delegate = &delegate;
    transfer.handle = handle;

    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (shared_->share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
    if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // An idle limit: give up when the connection is silent for the whole interval (checked in the loop;
    // curl's own low-speed check averages over several seconds and fires late).
    std::optional<std::chrono::milliseconds> idleLimit;
    if (request.timeoutInterval > 0 && std::isfinite(request.timeoutInterval)) {
        double seconds = std::min(request.timeoutInterval, 86400.0 * 365);
        idleLimit = std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(seconds * 1000)));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleLimit->count()));
    }

    // The environment's proxy variables are read by the configuration's builder, never by the transport.
    std::string proxy;
    if (configuration_.proxies) {
        const auto& endpoint = scheme == "https" ? configuration_.proxies->https : configuration_.proxies->http;
        if (endpoint) proxy = proxyText(*endpoint);
    }
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers.all()) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
    }
    if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    curl_multi_add_handle(multi, easy);
    handle->bind(multi);

    CURLcode result = CURLE_OK;
    bool cancelled = false;
    transfer.lastActivity = std::chrono::steady_clock::now();
    for (;;) {
        if (handle->isCancelled()) {
            cancelled = true;
            break;
        }
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            }
            break;
        }
        int waitMs = 1000;
        if (idleLimit) {
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - transfer.lastActivity);
            if (idle >= *idleLimit) {
                result = CURLE_OPERATION_TIMEDOUT;
                std::snprintf(errorBuffer, sizeof errorBuffer, "no data for %lld ms", static_cast<long long>(idle.count()));
                break;
            }
            waitMs = static_cast<int>(std::min<long long>(waitMs, (*idleLimit - idle).count() + 1));
        }
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }

    handle->unbind();
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    if (transfer.delegateFailure) std::rethrow_exception(transfer.delegateFailure);

    outcome.response = std::move(transfer.response);
    if (cancelled || handle->isCancelled() || transfer.rejectedByDelegate) {
        outcome.error = UrlError(UrlError::cancelled, "cancelled");
    } else if (result != CURLE_OK) {
        std::string detail = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
        outcome.error = UrlError(mapCurlCode(result), detail);
    }
    return outcome;
}

Session::DataResult Session::data(const Request& request, std::stop_token stop, std::size_t maxBodyBytes) {
    BodyCollector collector;
    collector.limit = maxBodyBytes;
    TransferOutcome outcome = stream(request, collector, std::move(stop));
    if (collector.exceeded) throw UrlError(UrlError::dataLengthExceedsMaximum, request.url);
    if (outcome.error) throw *outcome.error;
    if (!outcome.response) throw UrlError(UrlError::badServerResponse, request.url);
    return DataResult{std::move(collector.body), std::move(*outcome.response)};
}

}  // namespace platform::net
