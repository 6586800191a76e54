#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::capture {

struct Device {
    std::uint32_t index = 0;
    bool isMonitor = false;
    bool builtIn = false;
    std::string name;
    std::string description;
    // Something is plugged into it: its port does not report itself unplugged.
    bool connected = true;
    // Its capture is switched off (muted), so it records only silence. A source the server merely
    // closed while nobody listened reopens on demand and does not count.
    bool suspended = false;
};

// An application's stream on the server: one playing (to a sink) or recording (from a source).
struct ClientStream {
    std::uint32_t index = 0;
    std::uint32_t device = 0;
    bool corked = false;
    std::string application;  // its identifier, else its program's name
};

struct Defaults {
    std::string source;
    std::string sink;
};

struct Monitor {
    std::string source;
    double rate = 0;
    int channels = 0;
};

enum class ServerEvent { defaultsChanged, sourceRemoved, streamFailed, connectionLost };

// A connection to the sound server with a thread of its own. Queries block until the server answers
// (at most a few seconds) and throw CaptureError. Events arrive on the connection's thread: a handler
// must return quickly and must not call back into the connection.
class SoundServer {
public:
    using EventHandler = std::function<void(ServerEvent, std::uint32_t index)>;

    explicit SoundServer(const std::string& clientName, EventHandler onEvent = {});
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    Defaults defaults();
    std::vector<Device> sources();
    std::vector<Device> sinks();
    std::vector<ClientStream> sinkInputs();
    std::vector<ClientStream> sourceOutputs();
    Monitor sinkMonitor(const std::string& sink);

    void* handle() const { return handle_; }

private:
    struct Events;
    std::unique_ptr<Events> events_;
    void* handle_ = nullptr;
};

// Records 32-bit float frames from a source, or from one application's playing stream. Blocks are
// delivered on the server connection's thread, which must never wait: the handler copies and returns.
class RecordStream {
public:
    // Interleaved samples, channel count, frame rate, and the monotonic time in seconds of the first frame.
    using Samples = std::function<void(std::span<const float>, int channels, double rate, double hostTime)>;

    struct Options {
        std::optional<std::string> source;          // absent: the default source
        std::optional<std::uint32_t> sinkInput;     // only this playing stream, from its sink's monitor
        int rate = 16000;
        int channels = 1;
    };

    RecordStream(SoundServer& server, const Options& options, Samples onSamples);
    // No block is delivered once this returns.
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    std::string sourceName() const;

private:
    Samples onSamples_;
    void* handle_ = nullptr;
};

// Whether the computer's lid is closed (/proc/acpi; no lid switch counts as open).
bool lidClosed(const std::string& lidFolder = "/proc/acpi/button/lid");

}  // namespace platform::capture
