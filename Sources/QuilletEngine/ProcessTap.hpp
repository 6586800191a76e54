#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Capture/SoundServer.hpp"
#include "QuilletEngine/SampleRing.hpp"
#include "QuilletEngine/StallWatch.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace quillet {

// What the call applications play: one application's playback (its stream, from the monitor of the
// sink it plays to) or everything the default output plays (that sink's monitor, moving with the
// default when the user switches outputs). Blocks leave the sound server's thread through a lock-free
// ring; a delivery thread of the tap's own hands them on, so the handler may lock and write.
class ProcessTap {
  public:
    struct Buffer {
        std::vector<float> samples;  // interleaved
        int channels = 1;
        double sampleRate = 0;
        float peak = 0;
        double hostTime = 0;  // seconds on the host clock, first sample
    };

    class Failure : public vocalith::Error {
      public:
        enum class Kind {
            processNotFound,
            tapCreationFailed,
            aggregateDeviceFailed,
            formatUnavailable,
            ioProcFailed
        };

        static Failure processNotFound(const std::string& bundleID) {
            return {Kind::processNotFound, bundleID, 0};
        }
        static Failure of(Kind kind, std::int32_t status) { return {kind, "", status}; }

        Kind kind;
        std::string bundleID;
        std::int32_t status;

        // The case name with its value: processNotFound(bundleID: "x"), tapCreationFailed(-1).
        std::string description() const { return what(); }

      private:
        Failure(Kind kind, std::string bundleID, std::int32_t status);
    };

    using Handler = std::function<void(const Buffer&)>;
    // Whether system audio is captured: called on the delivery thread when the sound server goes away
    // or stops delivering, and when it is back; `at` is when that happened.
    using Connection = std::function<void(bool connected, std::chrono::steady_clock::time_point at)>;

    ProcessTap();
    ~ProcessTap();
    ProcessTap(const ProcessTap&) = delete;
    ProcessTap& operator=(const ProcessTap&) = delete;

    // Starts capturing; a running tap ignores the call (its handler stays). A failed start leaves
    // nothing behind.
    void start(const std::optional<std::string>& bundleID, Handler onBuffer, Connection onConnection = {});
    // Stops and releases everything `start` made; no handler call is made once it returns.
    void stop();
    bool running() const { return running_; }

    // The identifiers of the applications now recording, once per recording stream, in the server's order.
    static std::vector<std::string> bundleIDsRunningInput();
    // The server's playing stream of that application, if it has one.
    static std::optional<std::uint32_t> processID(const std::string& bundleID);
    static std::optional<std::string> defaultOutputDeviceUID();

  private:
    // What to record for a sink's monitor (narrowed to one playing stream when given); throws Failure.
    static platform::capture::RecordStream::Options monitorOf(platform::capture::SoundServer& server,
                                                              const std::string& sink,
                                                              std::optional<std::uint32_t> sinkInput);
    static std::unique_ptr<platform::capture::RecordStream> openStream(
        platform::capture::SoundServer& server, const platform::capture::RecordStream::Options& options,
        SampleRing& ring, StallWatch& stall);
    std::unique_ptr<platform::capture::SoundServer> connect();
    void reconnect();
    void followDefaultSink();
    void followApplication();
    void deliverPending();
    void deliverLoop(std::stop_token stop);
    void reportConnection();

    std::unique_ptr<platform::capture::SoundServer> server_;
    // Replaced by the delivery thread when the tapped output moves; the other threads ask running_.
    std::unique_ptr<platform::capture::RecordStream> stream_;
    std::atomic<bool> running_{false};
    std::unique_ptr<SampleRing> ring_;
    Handler onBuffer_;
    Connection onConnection_;
    StallWatch stall_;                     // the delivery thread's
    std::optional<std::string> bundleID_;  // absent: all processes
    std::string sink_;                     // the sink whose monitor is recorded
    // Raised on the server's thread, acted on by the delivery thread.
    std::atomic<bool> defaultsChanged_{false};
    std::atomic<bool> streamLost_{false};
    std::atomic<bool> connectionLost_{false};
    // The delivery thread's, and stop()'s once that thread has ended.
    SampleRing::Block block_;
    Buffer buffer_;
    std::uint64_t droppedReported_ = 0;
    std::jthread delivery_;
};

}  // namespace quillet
