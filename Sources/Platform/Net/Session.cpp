/*
 * Runs HTTP requests through the loaded net backend. stream checks the URL, turns the Request into
 * the backend's C request, and wires C callbacks whose context is a TransferState on its stack, so
 * the delegate sees the response head and then body pieces on the calling thread. Cancellation
 * goes through one shared TransferHandle reached by the stop_token, the delegate and the backend's
 * wake-up target. data wraps stream with a BodyCollector that buffers up to a byte limit and
 * throws UrlError on every failure.
 */
#include "Platform/Net/Session.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <vector>

#include "Platform/Net/NetBackend.hpp"
#include "Platform/Net/Url.hpp"

namespace platform::net {

namespace {

std::string proxyText(const ProxyEndpoint& endpoint) {
    std::string host = endpoint.host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(endpoint.port);
}

// Gives -1 without Content-Length, with any Transfer-Encoding, or when the trimmed value is not
// wholly a non-negative number; two fields of 10 join to "10, 10", so from_chars stops early and
// the result is -1.
std::int64_t contentLength(const HeaderFields& headers) {
    auto length = headers.value("Content-Length");
    if (!length || headers.contains("Transfer-Encoding")) return -1;
    std::string_view text = *length;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::int64_t value = -1;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size() && value >= 0 ? value : -1;
}

// What the backend's events need of one transfer.
struct TransferState {
    TransferDelegate* delegate = nullptr;
    std::shared_ptr<TransferHandle> handle;
    std::optional<Response> response;
    // Set when the delegate answers the head with cancel, so the outcome says cancelled though the
    // handle was never cancelled.
    bool rejected = false;
    // An exception of the delegate (or of building its response) must not unwind through the backend: it
    // waits here until the end.
    std::exception_ptr delegateFailure;
};

struct BodyCollector : TransferDelegate {
    std::string body;
    std::size_t limit = 0;
    bool exceeded = false;
    std::shared_ptr<TransferHandle> handle;

    void didStart(const std::shared_ptr<TransferHandle>& h) override { handle = h; }
    Disposition didReceiveResponse(const Response& response) override {
        // Reserves only when the announced length fits under the limit, so a large Content-Length
        // cannot force a big allocation.
        if (response.expectedContentLength > 0 && static_cast<std::uint64_t>(response.expectedContentLength) <= limit) {
            body.reserve(static_cast<std::size_t>(response.expectedContentLength));
        }
        return Disposition::allow;
    }
    void didReceiveData(const char* bytes, std::size_t size) override {
        // A piece that would pass the limit is dropped whole and the transfer cancelled; the data
        // callback then sees the cancelled handle and returns 0.
        if (body.size() + size > limit) {
            exceeded = true;
            handle->cancel();
            return;
        }
        body.append(bytes, size);
    }
};

}  // namespace

Session::Session(SessionConfiguration configuration) : configuration_(std::move(configuration)) {
    // caches_ stays null when sessionCreate fails; the destructor then skips sessionDestroy.
    caches_ = netBackend().sessionCreate();
}

Session::~Session() {
    if (caches_ != nullptr) netBackend().sessionDestroy(caches_);
}

TransferOutcome Session::stream(const Request& request, TransferDelegate& delegate, std::stop_token stop) {
    TransferOutcome outcome;
    auto handle = std::make_shared<TransferHandle>();
    delegate.didStart(handle);

    // An already requested stop runs the callback at once, so the check below sees it, as it does
    // a cancel made in didStart; the callback is deregistered when stream returns.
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

    std::vector<std::string> lines;
    // An empty value goes as "Name;", the form QuilletNetRequest takes for it.
    for (const auto& [name, value] : request.headers.all()) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    std::vector<const char*> linePointers;
    // The pointers point into lines, which must stay unchanged until transfer returns.
    for (const auto& line : lines) linePointers.push_back(line.c_str());

    QuilletNetRequest wire{};
    wire.url = request.url.c_str();
    wire.method = request.method.c_str();
    wire.headerLines = linePointers.data();
    wire.headerCount = linePointers.size();
    // Zero, negative, NaN or infinite intervals leave idleLimitMs 0, meaning no limit; others are
    // capped at a year and truncated to milliseconds, at least 1: 0.0004 s gives 1 ms, 2.5 s gives
    // 2500.
    if (request.timeoutInterval > 0 && std::isfinite(request.timeoutInterval)) {
        double seconds = std::min(request.timeoutInterval, 86400.0 * 365);
        wire.idleLimitMs = std::max<std::int64_t>(1, static_cast<std::int64_t>(seconds * 1000));
    }
    // Configured proxies replace the environment's; without them the transport follows the environment.
    std::string proxy;
    wire.proxyMode = QUILLET_NET_PROXY_ENVIRONMENT;
    if (configuration_.proxies) {
        const auto& endpoint = scheme == "https" ? configuration_.proxies->https : configuration_.proxies->http;
        // A ProxySettings lacking an endpoint for this scheme goes direct instead of following the
        // environment; proxy lives until stream returns, keeping proxyUrl valid.
        wire.proxyMode = endpoint ? QUILLET_NET_PROXY_URL : QUILLET_NET_PROXY_NONE;
        if (endpoint) proxy = proxyText(*endpoint);
        wire.proxyUrl = proxy.c_str();
    }

    TransferState state;
    state.delegate = &delegate;
    state.handle = handle;
    QuilletNetEvents events{};
    events.context = &state;
    // Captureless lambdas convert to plain C function pointers; all state reaches them through
    // context.
    events.bind = [](void* context, void* waker) { static_cast<TransferState*>(context)->handle->bind(waker); };
    events.isCancelled = [](void* context) -> int { return static_cast<TransferState*>(context)->handle->isCancelled(); };
    events.response = [](void* context, int status, const char* url, const QuilletNetField* fields, std::size_t count) -> int {
        auto* self = static_cast<TransferState*>(context);
        try {
            Response response;
            response.url = url;
            response.statusCode = status;
            for (std::size_t i = 0; i < count; ++i) {
                response.headers.add(std::string_view(fields[i].name, fields[i].nameLength),
                                     std::string(fields[i].value, fields[i].valueLength));
            }
            response.expectedContentLength = contentLength(response.headers);
            // Stored before the delegate is asked, so the outcome keeps the response even when the
            // delegate cancels or throws.
            self->response = std::move(response);
            if (self->delegate->didReceiveResponse(*self->response) == TransferDelegate::Disposition::cancel) {
                self->rejected = true;
                return 0;
            }
        } catch (...) {
            self->delegateFailure = std::current_exception();
            // Returning 0 stops the transfer; the exception is rethrown after transfer returns.
            return 0;
        }
        return 1;
    };
    events.data = [](void* context, const char* bytes, std::size_t size) -> int {
        auto* self = static_cast<TransferState*>(context);
        try {
            self->delegate->didReceiveData(bytes, size);
        } catch (...) {
            self->delegateFailure = std::current_exception();
            return 0;
        }
        // A cancel made inside didReceiveData ends the transfer right after this piece.
        return self->handle->isCancelled() ? 0 : 1;
    };

    QuilletNetResult result{};
    netBackend().transfer(caches_, &wire, &events, &result);
    // Rethrown before the outcome is built, so a delegate exception replaces any transport error.
    if (state.delegateFailure) std::rethrow_exception(state.delegateFailure);

    outcome.response = std::move(state.response);
    // Checked first, so a stopped or rejected transfer reports cancelled whatever result.code
    // holds.
    if (handle->isCancelled() || state.rejected) {
        outcome.error = UrlError(UrlError::cancelled, "cancelled");
    } else if (result.code != 0) {
        outcome.error = UrlError(result.code, result.detail);
    }
    return outcome;
}

Session::DataResult Session::data(const Request& request, std::stop_token stop, std::size_t maxBodyBytes) {
    BodyCollector collector;
    collector.limit = maxBodyBytes;
    TransferOutcome outcome = stream(request, collector, std::move(stop));
    // Checked before outcome.error, so an oversized body throws dataLengthExceedsMaximum rather
    // than the cancelled error its own cancel caused.
    if (collector.exceeded) throw UrlError(UrlError::dataLengthExceedsMaximum, request.url);
    if (outcome.error) throw *outcome.error;
    // No error yet no response head is treated as a bad server response.
    if (!outcome.response) throw UrlError(UrlError::badServerResponse, request.url);
    return DataResult{std::move(collector.body), std::move(*outcome.response)};
}

}  // namespace platform::net
