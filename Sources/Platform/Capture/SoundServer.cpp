/*
 * Wraps a capture backend that is loaded as a table of C functions. Each query passes the
 * connection handle and a status record, and any failure the backend reports becomes a
 * CaptureError. SoundServer connects under a client name and routes the backend's event callbacks
 * through its Events object to the caller's handler. RecordStream opens a recording on a live
 * SoundServer's handle and hands each sample block to its own callback, using its own address as
 * the backend's user data. lidClosed is separate: it only reads state files.
 */
#include "Platform/Capture/SoundServer.hpp"

#include <filesystem>
#include <fstream>

#include "Platform/Backend/BackendTable.hpp"
#include "Platform/Capture/CaptureBackendApi.h"
#include "Platform/Capture/CaptureError.hpp"

namespace platform::capture {

namespace {

// Every backend call goes through here, and a BackendUnavailable is turned into CaptureError, so
// callers catch only one exception type.
const QuilletCaptureBackendV1& backend() {
    try {
        return openBackendTable<QuilletCaptureBackendV1>(QUILLET_CAPTURE_BACKEND_FILE, QUILLET_CAPTURE_BACKEND_SYMBOL,
                                                         QUILLET_CAPTURE_BACKEND_ABI);
    } catch (const BackendUnavailable& error) {
        throw CaptureError(CaptureError::Kind::backendUnavailable, error.what());
    }
}

// The two known codes get their own kinds and every other code becomes failed. An empty message is
// replaced by a generic text, while serverError is passed through unchanged.
[[noreturn]] void throwStatus(const QuilletCaptureStatus& status) {
    const auto kind = status.code == QUILLET_CAPTURE_NO_SERVER   ? CaptureError::Kind::noServer
                      : status.code == QUILLET_CAPTURE_NOT_FOUND ? CaptureError::Kind::notFound
                                                                 : CaptureError::Kind::failed;
    throw CaptureError(kind, status.message[0] ? status.message : "Sound server request failed", status.serverError);
}

// Servers list tens of devices; this is room to spare, not a limit anyone meets.
constexpr int maxEntries = 512;

// The backend fills at most maxEntries entries and returns their count, or a negative value with
// status filled. Clamping stops a reported count above 512 from growing the vector with default
// entries: n = 3 keeps 3 entries, and n = 0 gives an empty list.
template <typename Entry, typename Call>
std::vector<Entry> list(Call call) {
    std::vector<Entry> raw(maxEntries);
    QuilletCaptureStatus status{};
    const int n = call(raw.data(), maxEntries, &status);
    if (n < 0) throwStatus(status);
    raw.resize(static_cast<std::size_t>(std::min(n, maxEntries)));
    return raw;
}

// The braced list must follow Device's field order. The backend's integer flags count as true when
// nonzero.
std::vector<Device> devices(const std::vector<QuilletCaptureDevice>& raw) {
    std::vector<Device> out;
    for (const auto& d : raw) {
        out.push_back({d.index, d.isMonitor != 0, d.builtIn != 0, d.name, d.description, d.connected != 0, d.suspended != 0});
    }
    return out;
}

std::vector<ClientStream> streams(const std::vector<QuilletCaptureClientStream>& raw) {
    std::vector<ClientStream> out;
    for (const auto& s : raw) out.push_back({s.index, s.device, s.corked != 0, s.application});
    return out;
}

}  // namespace

// Its address is the backend's user data, so it must outlive the connection. The destructor body
// disconnects before members are destroyed, and that order keeps this true.
struct SoundServer::Events {
    EventHandler handler;

    // Runs on the connection's thread. An empty handler or an unknown event kind is dropped
    // silently.
    static void deliver(void* user, std::int32_t kind, std::uint32_t index) {
        auto* events = static_cast<Events*>(user);
        if (!events->handler) return;
        switch (kind) {
            case QUILLET_CAPTURE_EVENT_DEFAULTS_CHANGED: events->handler(ServerEvent::defaultsChanged, index); break;
            case QUILLET_CAPTURE_EVENT_SOURCE_REMOVED: events->handler(ServerEvent::sourceRemoved, index); break;
            case QUILLET_CAPTURE_EVENT_STREAM_FAILED: events->handler(ServerEvent::streamFailed, index); break;
            case QUILLET_CAPTURE_EVENT_CONNECTION_LOST: events->handler(ServerEvent::connectionLost, index); break;
            default: break;
        }
    }
};

// events_ is declared and built before connect because its pointer is passed to it. If connect
// fails, the throw frees events_ and no disconnect happens.
SoundServer::SoundServer(const std::string& clientName, EventHandler onEvent)
    : events_(std::make_unique<Events>(Events{std::move(onEvent)})) {
    QuilletCaptureStatus status{};
    handle_ = backend().connect(clientName.c_str(), &Events::deliver, events_.get(), &status);
    if (!handle_) throwStatus(status);
}

SoundServer::~SoundServer() {
    if (handle_) backend().disconnect(handle_);
}

// Both buffers are the same size, so one sizeof serves both, and the zero fill ends each string.
Defaults SoundServer::defaults() {
    char source[QUILLET_CAPTURE_NAME_SIZE] = {};
    char sink[QUILLET_CAPTURE_NAME_SIZE] = {};
    QuilletCaptureStatus status{};
    if (backend().defaults(handle_, source, sink, sizeof source, &status) != 0) throwStatus(status);
    return {source, sink};
}

std::vector<Device> SoundServer::sources() {
    return devices(list<QuilletCaptureDevice>([&](auto* out, int max, auto* status) {
        return backend().sources(handle_, out, max, status);
    }));
}

std::vector<Device> SoundServer::sinks() {
    return devices(list<QuilletCaptureDevice>([&](auto* out, int max, auto* status) {
        return backend().sinks(handle_, out, max, status);
    }));
}

std::vector<ClientStream> SoundServer::sinkInputs() {
    return streams(list<QuilletCaptureClientStream>([&](auto* out, int max, auto* status) {
        return backend().sinkInputs(handle_, out, max, status);
    }));
}

std::vector<ClientStream> SoundServer::sourceOutputs() {
    return streams(list<QuilletCaptureClientStream>([&](auto* out, int max, auto* status) {
        return backend().sourceOutputs(handle_, out, max, status);
    }));
}

// The rate is written straight into the result. Channels arrive as int32 and are copied into
// Monitor's int field.
Monitor SoundServer::sinkMonitor(const std::string& sink) {
    char name[QUILLET_CAPTURE_NAME_SIZE] = {};
    Monitor monitor;
    std::int32_t channels = 0;
    QuilletCaptureStatus status{};
    if (backend().sinkMonitor(handle_, sink.c_str(), name, sizeof name, &monitor.rate, &channels, &status) != 0) {
        throwStatus(status);
    }
    monitor.source = name;
    monitor.channels = channels;
    return monitor;
}

// The lambda captures nothing, so it converts to a plain function pointer, and this is its user
// data. An absent source passes nullptr for the default. An absent sinkInput becomes -1, widened
// to int64 so that every uint32 index still fits beside it.
RecordStream::RecordStream(SoundServer& server, const Options& options, Samples onSamples)
    : onSamples_(std::move(onSamples)) {
    QuilletCaptureStatus status{};
    const auto deliver = [](void* user, const float* samples, std::size_t count, std::int32_t channels, double rate,
                            double hostTime) {
        auto* self = static_cast<RecordStream*>(user);
        if (self->onSamples_) self->onSamples_(std::span(samples, count), channels, rate, hostTime);
    };
    handle_ = backend().recordOpen(server.handle(), options.source ? options.source->c_str() : nullptr,
                                   options.sinkInput ? static_cast<std::int64_t>(*options.sinkInput) : -1,
                                   options.rate, options.channels, deliver, this, &status);
    if (!handle_) throwStatus(status);
}

// The stream is closed in the body, before onSamples_ is destroyed.
RecordStream::~RecordStream() {
    if (handle_) backend().recordClose(handle_);
}

std::string RecordStream::sourceName() const {
    char name[QUILLET_CAPTURE_NAME_SIZE] = {};
    backend().recordSource(handle_, name, sizeof name);
    return name;
}

// Checks each entry's "state" file, and any first line containing "closed" returns true. An
// unreadable state file is skipped. A missing folder sets error, gives an empty iteration, and the
// result is false.
bool lidClosed(const std::string& lidFolder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(lidFolder, error)) {
        std::ifstream state(entry.path() / "state");
        std::string line;
        if (std::getline(state, line) && line.find("closed") != std::string::npos) return true;
    }
    return false;
}

}  // namespace platform::capture
