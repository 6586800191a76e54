// The capture backend over the PulseAudio client API (also served by PipeWire's pulse server). Every
// connection runs a threaded main loop; queries block the caller until the server answers.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureBackendApi.h"

namespace {

// The limit on every wait for the server: queries, connecting, and opening a record stream.
constexpr int queryTimeoutMs = 5000;

// A null status is allowed. Messages longer than 511 characters are cut.
void setStatus(QuilletCaptureStatus* status, int code, int serverError, const std::string& message) {
    if (!status) return;
    status->code = code;
    status->serverError = serverError;
    std::snprintf(status->message, sizeof status->message, "%s", message.c_str());
}

// A null text is written as an empty string; size 0 writes nothing, and longer names are cut to
// fit.
void copyName(char* out, std::size_t size, const char* text) {
    if (size == 0) return;
    std::snprintf(out, size, "%s", text ? text : "");
}

// The same clock as the hostTime that the samples callback receives.
double monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Allocated by connect, handed out as an opaque handle, and freed only by disconnect.
struct Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    QuilletCaptureEvent onEvent = nullptr;
    void* user = nullptr;
    bool ready = false;  // connected once: a failure from then on is a lost connection
};

// Ends a wait on the loop at its deadline. Nothing else wakes a caller whose server stopped answering
// (a frozen server keeps the socket open and sends nothing), so without it the wait would never end.
// Made, checked and freed with the loop locked.
class Deadline {
public:
    explicit Deadline(Connection* c) : c_(c) {
        // The timer fires on the loop's thread. If the context cannot make one, event_ stays null.
        event_ = pa_context_rttime_new(c->context, pa_rtclock_now() + queryTimeoutMs * PA_USEC_PER_MSEC, fire, this);
    }
    ~Deadline() {
        // Freed before the object dies, so fire never reaches a Deadline that is gone.
        if (event_) pa_threaded_mainloop_get_api(c_->loop)->time_free(event_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Without a timer (the context could not make one) the wait is as long as the server takes.
    bool passed() const { return passed_; }

private:
    // Runs on the loop's thread. The signal wakes the caller waiting in pa_threaded_mainloop_wait,
    // which then checks passed().
    static void fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* self = static_cast<Deadline*>(user);
        self->passed_ = true;
        pa_threaded_mainloop_signal(self->c_->loop, 0);
    }

    Connection* c_;
    pa_time_event* event_ = nullptr;
    bool passed_ = false;
};

// One query in flight: the callbacks fill it and signal the loop; the caller waits with the loop locked.
struct Query {
    // Lives on the caller's stack and is passed to the callbacks as their user pointer. `a` and
    // `b` hold whichever names a query returns: the default source and sink, a monitor name, or a
    // source name.
    explicit Query(Connection* connection) : connection(connection) {}
    Connection* connection;
    bool done = false;
    bool failed = false;
    std::string a, b;
    double rate = 0;
    int channels = 0;
    uint32_t device = PA_INVALID_INDEX;
    std::vector<QuilletCaptureDevice> devices;
    std::vector<QuilletCaptureClientStream> streams;
};

bool waitFor(Connection* c, pa_operation* operation, Query& query, QuilletCaptureStatus* status) {
    // A null operation means the request never started; the context's error number says why.
    if (!operation) {
        const int error = pa_context_errno(c->context);
        setStatus(status, QUILLET_CAPTURE_FAILED, error, pa_strerror(error));
        return false;
    }
    // Bounded: a server that stops answering ends the wait with a failure instead of hanging the caller.
    const Deadline deadline(c);
    // The wait releases the loop lock until a callback signals. It ends when the query is
    // answered, the operation finishes, the context stops being ready, or the deadline passes.
    while (!query.done && pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        if (pa_context_get_state(c->context) != PA_CONTEXT_READY || deadline.passed()) break;
        pa_threaded_mainloop_wait(c->loop);
    }
    // Cancelling stops any later callback into `query`, which is about to go out of scope; for an
    // operation that has already finished it does nothing.
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!query.done || query.failed) {
        const int error = pa_context_errno(c->context);
        // A query that never completed reports a server that did not answer; a completed query
        // that failed carries the server's error text.
        setStatus(status, QUILLET_CAPTURE_FAILED, error, query.done ? pa_strerror(error) : "The sound server did not answer");
        return false;
    }
    return true;
}

// Takes the first non-empty of the three properties, or "" when none is set.
const char* applicationOf(pa_proplist* props) {
    for (const char* key : {PA_PROP_APPLICATION_ID, PA_PROP_APPLICATION_PROCESS_BINARY, PA_PROP_APPLICATION_NAME}) {
        const char* value = pa_proplist_gets(props, key);
        if (value && *value) return value;
    }
    return "";
}

void contextState(pa_context* context, void* user) {
    auto* c = static_cast<Connection*>(user);
    // Reports the loss only once, since ready is cleared, and only after connect has succeeded, so
    // a failure while connecting is not an event.
    if (c->ready && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && c->onEvent) {
        c->ready = false;
        c->onEvent(c->user, QUILLET_CAPTURE_EVENT_CONNECTION_LOST, 0);
    }
    // Wakes connect's wait and any waitFor, which then see the new state.
    pa_threaded_mainloop_signal(c->loop, 0);
}

void contextEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (!c->onEvent) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // Any server event counts as a possible change of defaults. Of source events, only removals
    // are passed on.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) c->onEvent(c->user, QUILLET_CAPTURE_EVENT_DEFAULTS_CHANGED, index);
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        c->onEvent(c->user, QUILLET_CAPTURE_EVENT_SOURCE_REMOVED, index);
    }
}

void disconnect(void* handle) {
    auto* c = static_cast<Connection*>(handle);
    if (!c) return;
    if (c->context) {
        // The callbacks are cleared under the lock first, so nothing calls into `c` while it is
        // torn down. Stopping the loop afterwards ends its thread before `c` is freed.
        if (c->loop) pa_threaded_mainloop_lock(c->loop);
        pa_context_set_subscribe_callback(c->context, nullptr, nullptr);
        pa_context_set_state_callback(c->context, nullptr, nullptr);
        pa_context_disconnect(c->context);
        pa_context_unref(c->context);
        if (c->loop) pa_threaded_mainloop_unlock(c->loop);
    }
    if (c->loop) {
        pa_threaded_mainloop_stop(c->loop);
        pa_threaded_mainloop_free(c->loop);
    }
    delete c;
}

// Each failure path cleans up through disconnect, which handles a partly built connection.
void* connect(const char* clientName, QuilletCaptureEvent onEvent, void* user, QuilletCaptureStatus* status) {
    auto* c = new Connection{};
    c->onEvent = onEvent;
    c->user = user;
    c->loop = pa_threaded_mainloop_new();
    if (!c->loop) {
        setStatus(status, QUILLET_CAPTURE_FAILED, 0, "Could not create the sound server's event loop");
        delete c;
        return nullptr;
    }
    c->context = pa_context_new(pa_threaded_mainloop_get_api(c->loop), clientName ? clientName : "quillet");
    if (!c->context) {
        setStatus(status, QUILLET_CAPTURE_FAILED, 0, "Could not create a sound server client");
        disconnect(c);
        return nullptr;
    }
    // Set before connecting, so no state change is missed.
    pa_context_set_state_callback(c->context, contextState, c);
    // With PA_CONTEXT_NOAUTOSPAWN, a missing server is reported rather than started.
    if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(c->loop) < 0) {
        const int error = pa_context_errno(c->context);
        setStatus(status, QUILLET_CAPTURE_NO_SERVER, error, std::string("No sound server: ") + pa_strerror(error));
        disconnect(c);
        return nullptr;
    }
    pa_threaded_mainloop_lock(c->loop);
    pa_context_state_t state;
    {
        const Deadline deadline(c);
        while ((state = pa_context_get_state(c->context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) &&
               !deadline.passed()) {
            pa_threaded_mainloop_wait(c->loop);
        }
    }
    // A state that is still good here means the deadline passed.
    if (state != PA_CONTEXT_READY) {
        const int error = pa_context_errno(c->context);
        // Unlocked first, since disconnect takes the lock itself.
        pa_threaded_mainloop_unlock(c->loop);
        setStatus(status, QUILLET_CAPTURE_NO_SERVER, error,
                  PA_CONTEXT_IS_GOOD(state) ? "No sound server: it did not answer"
                                            : std::string("No sound server: ") + pa_strerror(error));
        disconnect(c);
        return nullptr;
    }
    // Set before subscribing, so any failure from now on is reported as a lost connection.
    c->ready = true;
    pa_context_set_subscribe_callback(c->context, contextEvent, c);
    // The subscription is not awaited. If it fails, the connection still works but sends no
    // events.
    if (pa_operation* op = pa_context_subscribe(
            c->context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
            nullptr, nullptr)) {
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(c->loop);
    return c;
}

// Every entry point after connect holds the loop lock through this, so waits and callbacks share
// one mutex.
struct Locked {
    explicit Locked(Connection* c) : c(c) { pa_threaded_mainloop_lock(c->loop); }
    ~Locked() { pa_threaded_mainloop_unlock(c->loop); }
    Connection* c;
};

int defaults(void* handle, char* source, char* sink, std::size_t size, QuilletCaptureStatus* status) {
    auto* c = static_cast<Connection*>(handle);
    Locked locked(c);
    Query query(c);
    pa_operation* op = pa_context_get_server_info(
        c->context,
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* q = static_cast<Query*>(user);
            // A null info means the query failed. A missing default name becomes "".
            if (info) {
                q->a = info->default_source_name ? info->default_source_name : "";
                q->b = info->default_sink_name ? info->default_sink_name : "";
            }
            q->failed = !info;
            q->done = true;
            pa_threaded_mainloop_signal(q->connection->loop, 0);
        },
        &query);
    if (!waitFor(c, op, query, status)) return -1;
    copyName(source, size, query.a.c_str());
    copyName(sink, size, query.b.c_str());
    return 0;
}

template <typename Info>
void addDevice(Query* q, const Info* info, bool isMonitor) {
    QuilletCaptureDevice device{};
    device.index = info->index;
    device.isMonitor = isMonitor ? 1 : 0;
    const char* formFactor = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    const char* bus = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS);
    const auto is = [](const char* value, const char* text) { return value && std::strcmp(value, text) == 0; };
    // A device counts as built in when its form factor is "internal" or its bus is pci, platform
    // or isa.
    device.builtIn = is(formFactor, "internal") || is(bus, "pci") || is(bus, "platform") || is(bus, "isa") ? 1 : 0;
    copyName(device.name, sizeof device.name, info->name);
    copyName(device.description, sizeof device.description, info->description);
    // A port that knows it is unplugged (an empty jack) says so; most say "unknown", which counts as
    // connected. The server's own suspension of an idle device is not a suspension here: it reopens
    // the device for the first stream.
    const bool unplugged = info->active_port && info->active_port->available == PA_PORT_AVAILABLE_NO;
    // A negative state is the library's invalid state, which counts as not connected.
    device.connected = !unplugged && static_cast<int>(info->state) >= 0 ? 1 : 0;
    device.suspended = info->mute ? 1 : 0;
    q->devices.push_back(device);
}

// A source is a monitor exactly when it belongs to a sink.
void addSource(Query* q, const pa_source_info* info) { addDevice(q, info, info->monitor_of_sink != PA_INVALID_INDEX); }
void addSink(Query* q, const pa_sink_info* info) { addDevice(q, info, false); }

template <typename Info>
void addStream(Query* q, const Info* info, uint32_t device) {
    QuilletCaptureClientStream stream{};
    stream.index = info->index;
    stream.device = device;
    stream.corked = info->corked ? 1 : 0;
    copyName(stream.application, sizeof stream.application, applicationOf(info->proplist));
    q->streams.push_back(stream);
}

void addSinkInput(Query* q, const pa_sink_input_info* info) { addStream(q, info, info->sink); }
void addSourceOutput(Query* q, const pa_source_output_info* info) { addStream(q, info, info->source); }

// The callback of a list query: one call per entry, then one at the end of the list.
template <typename Info, void (*add)(Query*, const Info*)>
void listEntry(pa_context*, const Info* info, int eol, void* user) {
    auto* q = static_cast<Query*>(user);
    if (eol) {
        q->failed = eol < 0;
        q->done = true;
        pa_threaded_mainloop_signal(q->connection->loop, 0);
        return;
    }
    add(q, info);
}

// Runs one list query and copies up to `max` entries of `field` into `out`.
template <typename Entry, typename Start>
int list(void* handle, Start start, std::vector<Entry> Query::*field, Entry* out, int32_t max,
         QuilletCaptureStatus* status) {
    auto* c = static_cast<Connection*>(handle);
    Locked locked(c);
    Query query(c);
    // A null operation from `start` is handled by waitFor like any other failure.
    if (!waitFor(c, start(c->context, &query), query, status)) return -1;
    const auto& entries = query.*field;
    // A negative max counts as 0, and entries beyond max are dropped. With 5 devices and max 3,
    // three are copied and 3 is returned.
    const auto n = std::min<std::size_t>(entries.size(), static_cast<std::size_t>(std::max(max, 0)));
    std::copy_n(entries.begin(), n, out);
    return static_cast<int>(n);
}

// Monitor sources are included, each with isMonitor set.
int sources(void* handle, QuilletCaptureDevice* out, int32_t max, QuilletCaptureStatus* status) {
    const auto start = [](pa_context* context, Query* q) {
        return pa_context_get_source_info_list(context, listEntry<pa_source_info, addSource>, q);
    };
    return list(handle, start, &Query::devices, out, max, status);
}

int sinks(void* handle, QuilletCaptureDevice* out, int32_t max, QuilletCaptureStatus* status) {
    const auto start = [](pa_context* context, Query* q) {
        return pa_context_get_sink_info_list(context, listEntry<pa_sink_info, addSink>, q);
    };
    return list(handle, start, &Query::devices, out, max, status);
}

int sinkInputs(void* handle, QuilletCaptureClientStream* out, int32_t max, QuilletCaptureStatus* status) {
    const auto start = [](pa_context* context, Query* q) {
        return pa_context_get_sink_input_info_list(context, listEntry<pa_sink_input_info, addSinkInput>, q);
    };
    return list(handle, start, &Query::streams, out, max, status);
}

int sourceOutputs(void* handle, QuilletCaptureClientStream* out, int32_t max, QuilletCaptureStatus* status) {
    const auto start = [](pa_context* context, Query* q) {
        return pa_context_get_source_output_info_list(context, listEntry<pa_source_output_info, addSourceOutput>, q);
    };
    return list(handle, start, &Query::streams, out, max, status);
}

// The caller holds the lock. The sink is looked up by name, or by index when `sink` is null.
int sinkMonitorLocked(Connection* c, const char* sink, uint32_t sinkIndex, Query& query, QuilletCaptureStatus* status) {
    const auto callback = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* q = static_cast<Query*>(user);
        if (eol) {
            if (eol < 0) q->failed = true;
            q->done = true;
            pa_threaded_mainloop_signal(q->connection->loop, 0);
            return;
        }
        q->a = info->monitor_source_name ? info->monitor_source_name : "";
        q->rate = info->sample_spec.rate;
        q->channels = info->sample_spec.channels;
    };
    pa_operation* op = sink ? pa_context_get_sink_info_by_name(c->context, sink, callback, &query)
                            : pa_context_get_sink_info_by_index(c->context, sinkIndex, callback, &query);
    if (!waitFor(c, op, query, status)) {
        // The server's "no such entity" becomes NOT_FOUND; the rest of the status stays as waitFor
        // set it.
        if (status && pa_context_errno(c->context) == PA_ERR_NOENTITY) status->code = QUILLET_CAPTURE_NOT_FOUND;
        return -1;
    }
    // A sink without a monitor name counts as not found.
    if (query.a.empty()) {
        setStatus(status, QUILLET_CAPTURE_NOT_FOUND, 0, "The sink has no monitor");
        return -1;
    }
    return 0;
}

int sinkMonitor(void* handle, const char* sink, char* monitor, std::size_t size, double* rate, int32_t* channels,
                QuilletCaptureStatus* status) {
    auto* c = static_cast<Connection*>(handle);
    Locked locked(c);
    Query query(c);
    // A null name is passed on as an empty name, so this path always looks up by name.
    if (sinkMonitorLocked(c, sink ? sink : "", 0, query, status) != 0) return -1;
    copyName(monitor, size, query.a.c_str());
    if (rate) *rate = query.rate;
    if (channels) *channels = query.channels;
    return 0;
}

// Owned by the handle from recordOpen until recordClose. The rate is kept as a double for the time
// arithmetic.
struct Record {
    Connection* connection = nullptr;
    pa_stream* stream = nullptr;
    QuilletCaptureSamples onSamples = nullptr;
    void* user = nullptr;
    double rate = 0;
    int32_t channels = 1;
};

void recordRead(pa_stream* stream, std::size_t, void* user) {
    auto* r = static_cast<Record*>(user);
    // What is readable now ends now: the fragments of one wake-up are stamped back to back from the
    // start of the whole run, so a source that hands over a backlog at once is not placed on top of itself.
    const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(r->channels);
    const std::size_t readable = pa_stream_readable_size(stream);
    // The start is the time everything readable ends (now) minus its length. At 48000 Hz with 2
    // channels, 7680 readable bytes are 960 frames, which puts the start 20 ms before now.
    const double start = monotonicNow() - static_cast<double>(readable / frameBytes) / r->rate;
    std::size_t framesBefore = 0;
    // Bounded: each pass takes one fragment off the stream, and the stream holds only what arrived.
    for (int pass = 0; pass < 1024 && pa_stream_readable_size(stream) > 0; ++pass) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // A failed peek or an empty fragment ends this wake-up.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        const std::size_t frames = bytes / frameBytes;
        // A null pointer with a size is a hole: its frames are counted but not delivered.
        if (data && frames > 0 && r->onSamples) {
            // The count is given in samples, frames × channels, not in frames.
            r->onSamples(r->user, static_cast<const float*>(data), frames * static_cast<std::size_t>(r->channels),
                         r->channels, r->rate, start + static_cast<double>(framesBefore) / r->rate);
        }
        framesBefore += frames;  // a hole counts as time passed too
        pa_stream_drop(stream);
    }
}

void recordState(pa_stream* stream, void* user) {
    auto* r = static_cast<Record*>(user);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // A failed stream is reported with its own index, and the signal wakes recordOpen's wait.
    if (state == PA_STREAM_FAILED && r->connection->onEvent) {
        r->connection->onEvent(r->connection->user, QUILLET_CAPTURE_EVENT_STREAM_FAILED, pa_stream_get_index(stream));
    }
    pa_threaded_mainloop_signal(r->connection->loop, 0);
}

void recordClose(void* handle) {
    auto* r = static_cast<Record*>(handle);
    if (!r) return;
    {
        Locked locked(r->connection);
        if (r->stream) {
            // The callbacks are removed under the lock before disconnecting, so once this returns
            // no read can reach `r`.
            pa_stream_set_read_callback(r->stream, nullptr, nullptr);
            pa_stream_set_state_callback(r->stream, nullptr, nullptr);
            pa_stream_disconnect(r->stream);
            pa_stream_unref(r->stream);
        }
    }
    delete r;
}

void* recordOpen(void* handle, const char* source, int64_t sinkInput, int32_t rate, int32_t channels,
                 QuilletCaptureSamples onSamples, void* user, QuilletCaptureStatus* status) {
    auto* c = static_cast<Connection*>(handle);
    // Rates of 1000 to 768000 Hz and 1 to 32 channels are accepted.
    if (rate < 1000 || rate > 768000 || channels < 1 || channels > 32) {
        setStatus(status, QUILLET_CAPTURE_FAILED, 0, "Unsupported capture format");
        return nullptr;
    }
    auto* r = new Record{c, nullptr, onSamples, user, static_cast<double>(rate), channels};
    Locked locked(c);
    std::string device = source ? source : "";
    // A sink input is recorded from the monitor of the sink it plays to: first its sink is found,
    // then that sink's monitor.
    if (sinkInput >= 0) {
        // Only this application's stream: the monitor of the sink it plays to, narrowed to it.
        Query streams(c);
        pa_operation* op = pa_context_get_sink_input_info(
            c->context, static_cast<uint32_t>(sinkInput),
            [](pa_context*, const pa_sink_input_info* info, int eol, void* u) {
                auto* q = static_cast<Query*>(u);
                if (eol) {
                    if (eol < 0) q->failed = true;
                    q->done = true;
                    pa_threaded_mainloop_signal(q->connection->loop, 0);
                    return;
                }
                q->device = info->sink;
            },
            &streams);
        Query monitor(c);
        if (!waitFor(c, op, streams, status) ||
            sinkMonitorLocked(c, nullptr, streams.device, monitor, status) != 0) {
            // Any failure here is reported as not found, overriding the code waitFor set.
            if (status) status->code = QUILLET_CAPTURE_NOT_FOUND;
            delete r;
            return nullptr;
        }
        device = monitor.a;
    }
    if (!device.empty()) {
        // A source that is gone must read as such; the failed stream's own error does not say it.
        Query exists(c);
        pa_operation* op = pa_context_get_source_info_by_name(
            c->context, device.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* u) {
                auto* q = static_cast<Query*>(u);
                // Only an answer that names the source counts; an error simply leaves `a` empty,
                // which reads as not found.
                if (info) q->a = info->name;
                if (eol) {
                    q->done = true;
                    pa_threaded_mainloop_signal(q->connection->loop, 0);
                }
            },
            &exists);
        if (!waitFor(c, op, exists, status) || exists.a.empty()) {
            setStatus(status, QUILLET_CAPTURE_NOT_FOUND, PA_ERR_NOENTITY, "No such source: " + device);
            delete r;
            return nullptr;
        }
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), static_cast<uint8_t>(channels)};
    r->stream = pa_stream_new(c->context, "Quillet Meeting", &spec, nullptr);
    if (!r->stream) {
        const int error = pa_context_errno(c->context);
        setStatus(status, QUILLET_CAPTURE_FAILED, error, pa_strerror(error));
        delete r;
        return nullptr;
    }
    // Narrows the monitor to the one sink input.
    if (sinkInput >= 0) pa_stream_set_monitor_stream(r->stream, static_cast<uint32_t>(sinkInput));
    pa_stream_set_read_callback(r->stream, recordRead, r);
    pa_stream_set_state_callback(r->stream, recordState, r);
    // Fragments of about 20 ms: small enough for level meters, large enough to keep wake-ups few.
    pa_buffer_attr attr{};
    // −1 leaves the maximum buffer length to the server.
    attr.maxlength = static_cast<uint32_t>(-1);
    // rate / 50 frames is 20 ms. At 48000 Hz and 2 channels that is 960 × 2 × 4 = 7680 bytes; at
    // 44100 Hz it is 882 frames per channel.
    attr.fragsize = static_cast<uint32_t>(rate / 50 * channels * static_cast<int32_t>(sizeof(float)));
    // A named device is pinned, so the stream fails rather than moves when that device goes away;
    // the default source is left free for the server to move.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      (device.empty() ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_record(r->stream, device.empty() ? nullptr : device.c_str(), &attr, flags) < 0) {
        const int error = pa_context_errno(c->context);
        setStatus(status, error == PA_ERR_NOENTITY ? QUILLET_CAPTURE_NOT_FOUND : QUILLET_CAPTURE_FAILED, error,
                  pa_strerror(error));
        // The stream never connected, so unreferencing it is enough.
        pa_stream_unref(r->stream);
        delete r;
        return nullptr;
    }
    pa_stream_state_t state;
    {
        const Deadline deadline(c);
        while ((state = pa_stream_get_state(r->stream)) == PA_STREAM_CREATING && !deadline.passed()) {
            pa_threaded_mainloop_wait(c->loop);
        }
    }
    // A state still CREATING means the deadline passed.
    if (state != PA_STREAM_READY) {
        const int error = pa_context_errno(c->context);
        setStatus(status, error == PA_ERR_NOENTITY ? QUILLET_CAPTURE_NOT_FOUND : QUILLET_CAPTURE_FAILED, error,
                  state == PA_STREAM_CREATING ? "The sound server did not answer" : pa_strerror(error));
        // The callbacks are cleared before disconnecting, so none touches `r` after it is deleted.
        pa_stream_set_read_callback(r->stream, nullptr, nullptr);
        pa_stream_set_state_callback(r->stream, nullptr, nullptr);
        pa_stream_disconnect(r->stream);
        pa_stream_unref(r->stream);
        delete r;
        return nullptr;
    }
    return r;
}

// Gives the source the stream currently uses, which can change for an unpinned stream. Returns −1
// when the server has named none.
int recordSource(void* handle, char* name, std::size_t size) {
    auto* r = static_cast<Record*>(handle);
    Locked locked(r->connection);
    const char* device = pa_stream_get_device_name(r->stream);
    copyName(name, size, device);
    return device ? 0 : -1;
}

// The order must match the fields of QuilletCaptureBackendV1.
const QuilletCaptureBackendV1 table = {
    QUILLET_CAPTURE_BACKEND_ABI, connect,   disconnect, defaults,   sources,      sinks,
    sinkInputs,                  sourceOutputs, sinkMonitor, recordOpen, recordSource, recordClose,
};

}  // namespace

// The only exported symbol, looked up by QUILLET_CAPTURE_BACKEND_SYMBOL. The table is static, so
// the pointer stays valid while the library is loaded.
extern "C" __attribute__((visibility("default"))) const QuilletCaptureBackendV1* quillet_capture_backend_v1() {
    return &table;
}
