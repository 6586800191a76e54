#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Capture/SoundServer.hpp"
#include "QuilletEngine/SampleRing.hpp"
#include "QuilletEngine/StallWatch.hpp"
#include "Vocalith/Shared/SerialQueue.hpp"

namespace quillet {

// Records the user's microphone at 16 kHz mono for a recording session, following the default input
// (when no device was named), moving off a device that disappears, avoiding the built-in microphone
// while the lid is closed, and noticing a microphone that delivers only digital silence. Blocks leave
// the sound server's thread through a lock-free ring; everything else runs on the queue
// "app.quillet.engine.mic", which is where the sample callback is called.
class MicCapture {
  public:
    // Samples, their rate, and the host time in seconds of the first one.
    using Samples = std::function<void(const std::vector<float>&, double rate, double hostTime)>;
    // Whether the microphone is captured: called on the queue when the sound server goes away or stops
    // delivering, and when it is back; `at` is when that happened.
    using Connection = std::function<void(bool connected, std::chrono::steady_clock::time_point at)>;
    using Device = platform::capture::Device;

    MicCapture();
    ~MicCapture();
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;

    // Throws EngineError ("mic_unavailable") or a platform error; on return the capture runs.
    void start(const std::optional<std::string>& deviceUID, Samples onSamples, Connection onConnection = {});
    // Stops for good; no callback runs once it returns.
    void stop();

    // Where to record when no device is named, given the default source, the sources and the lid.
    static std::optional<Device> preferredDefault(const std::string& defaultSource,
                                                  const std::vector<Device>& sources, bool lidClosed);
    static bool lidClosed();

    // Milliseconds of exact zeros after which the microphone is reported silent.
    static constexpr auto silentAfter = std::chrono::seconds(3);

  private:
    std::optional<Device> preferredDefault();
    void connect();
    void reconnect();
    // The device named at the start, when it exists; otherwise the preferred default.
    std::optional<Device> namedOrPreferred();
    void use(const Device& device);
    void switchTo(const std::optional<Device>& device);
    void drain();
    void drainRing();
    void handleEvents();
    void reportConnection();
    void noticeSilence(const std::vector<float>& samples);
    std::string deviceName() const;

    std::unique_ptr<platform::capture::SoundServer> server_;
    std::unique_ptr<platform::capture::RecordStream> stream_;
    std::optional<Device> device_;
    SampleRing ring_{16000 * 20, 2048};
    Samples onSamples_;
    Connection onConnection_;
    StallWatch stall_;
    bool followDefault_ = false;
    std::optional<std::chrono::steady_clock::time_point> zerosSince_;
    bool saidSilent_ = false;
    bool started_ = false;  // the owner's: start() was called, stop() not yet
    bool stopped_ = false;
    std::uint64_t droppedReported_ = 0;
    // Set on the server's thread, taken on the queue.
    std::atomic<bool> defaultsChanged_{false};
    std::atomic<bool> sourceRemoved_{false};
    std::atomic<bool> connectionLost_{false};
    std::optional<std::string> deviceUID_;
    std::chrono::steady_clock::time_point lastReconnect_{};
    // Last: destroyed first, so that no queued job outlives the fields it uses.
    vocalith::SerialQueue queue_{"app.quillet.engine.mic"};
};

// Returns when the microphone may be used. On this platform access is not gated per application.
void ensureMicPermission();

}  // namespace quillet
