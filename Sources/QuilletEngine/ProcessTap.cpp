#include "QuilletEngine/ProcessTap.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Platform/Capture/CaptureError.hpp"
#include "Platform/Capture/SoundServer.hpp"
#include "QuilletEngine/JsonWriter.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace quillet {

namespace capture = platform::capture;

namespace {

constexpr const char* clientName = "Quillet Meeting";

std::string caseName(ProcessTap::Failure::Kind kind) {
    switch (kind) {
        case ProcessTap::Failure::Kind::processNotFound:
            return "processNotFound";
        case ProcessTap::Failure::Kind::tapCreationFailed:
            return "tapCreationFailed";
        case ProcessTap::Failure::Kind::aggregateDeviceFailed:
            return "aggregateDeviceFailed";
        case ProcessTap::Failure::Kind::formatUnavailable:
            return "formatUnavailable";
        case ProcessTap::Failure::Kind::ioProcFailed:
            return "ioProcFailed";
    }
    return "unknown";
}

std::string describe(ProcessTap::Failure::Kind kind, const std::string& bundleID, std::int32_t status) {
    if (kind == ProcessTap::Failure::Kind::processNotFound) {
        std::string literal;  // quoted, with backslash escapes
        JsonWriter::appendEscaped(literal, bundleID);
        return caseName(kind) + "(bundleID: " + literal + ")";
    }
    return caseName(kind) + "(" + std::to_string(status) + ")";
}

// The name of the sink with that index, or "" (CaptureError when the server cannot say).
std::string sinkNamed(capture::SoundServer& server, std::uint32_t index) {
    for (const auto& candidate : server.sinks()) {
        if (candidate.index == index) return candidate.name;
    }
    return "";
}

// A status for the failure cases: the server's error number, negated as a platform status is.
std::int32_t statusOf(const capture::CaptureError& error) {
    return error.serverError > 0 ? -error.serverError : -1;
}

}  // namespace

ProcessTap::Failure::Failure(Kind kind, std::string bundleID, std::int32_t status)
    : vocalith::Error(describe(kind, bundleID, status)),
      kind(kind),
      bundleID(std::move(bundleID)),
      status(status) {}

ProcessTap::ProcessTap() = default;

ProcessTap::~ProcessTap() {
    stop();
}

void ProcessTap::start(const std::optional<std::string>& bundleID, Handler onBuffer,
                       Connection onConnection) {
    if (running_) return;
    using Kind = Failure::Kind;
    std::unique_ptr<capture::SoundServer> server;
    try {
        server = connect();
    } catch (const capture::CaptureError& error) {
        throw Failure::of(Kind::tapCreationFailed, statusOf(error));
    }

    std::optional<std::uint32_t> sinkInput;
    std::string sink;
    try {
        if (bundleID) {
            std::optional<capture::ClientStream> found;
            for (const auto& stream : server->sinkInputs()) {
                if (stream.application == *bundleID) {
                    found = stream;
                    break;
                }
            }
            if (!found) throw Failure::processNotFound(*bundleID);
            sinkInput = found->index;
            sink = sinkNamed(*server, found->device);
        } else {
            sink = server->defaults().sink;
        }
    } catch (const capture::CaptureError& error) {
        throw Failure::of(Kind::tapCreationFailed, statusOf(error));
    }
    if (sink.empty()) throw Failure::of(Kind::aggregateDeviceFailed, 0);

    const auto options = monitorOf(*server, sink, sinkInput);
    // Ten seconds of audio between the server's thread and the delivery thread.
    auto ring =
        std::make_unique<SampleRing>(static_cast<std::size_t>(options.rate * options.channels * 10), 4096);
    stall_.reset();
    auto stream = openStream(*server, options, *ring, stall_);
    server_ = std::move(server);
    ring_ = std::move(ring);
    stream_ = std::move(stream);
    bundleID_ = bundleID;
    sink_ = sink;
    defaultsChanged_ = false;
    streamLost_ = false;
    connectionLost_ = false;
    droppedReported_ = 0;
    onBuffer_ = std::move(onBuffer);
    onConnection_ = std::move(onConnection);
    delivery_ = std::jthread([this](std::stop_token stop) { deliverLoop(stop); });
    running_ = true;
}

std::unique_ptr<platform::capture::SoundServer> ProcessTap::connect() {
    // The server's thread only raises flags; the delivery thread acts on them.
    return std::make_unique<capture::SoundServer>(clientName,
                                                  [this](capture::ServerEvent event, std::uint32_t) {
                                                      if (event == capture::ServerEvent::defaultsChanged)
                                                          defaultsChanged_ = true;
                                                      // The one stream of this connection: the tapped
                                                      // application's stream ended or moved.
                                                      if (event == capture::ServerEvent::streamFailed)
                                                          streamLost_ = true;
                                                      if (event == capture::ServerEvent::connectionLost)
                                                          connectionLost_ = true;
                                                  });
}

void ProcessTap::reconnect() {
    // The old stream and connection are dead; they go first, the stream before its connection.
    stream_.reset();
    server_.reset();
    try {
        server_ = connect();
    } catch (const capture::CaptureError&) {
        return;  // tried again on a later round
    }
    connectionLost_ = false;
    streamLost_ = false;
    sink_.clear();
    if (bundleID_)
        followApplication();
    else
        followDefaultSink();
}

platform::capture::RecordStream::Options ProcessTap::monitorOf(capture::SoundServer& server,
                                                               const std::string& sink,
                                                               std::optional<std::uint32_t> sinkInput) {
    using Kind = Failure::Kind;
    capture::Monitor monitor;
    try {
        monitor = server.sinkMonitor(sink);
    } catch (const capture::CaptureError& error) {
        throw Failure::of(Kind::aggregateDeviceFailed, statusOf(error));
    }
    if (!(monitor.rate >= 1000 && monitor.rate <= 768000) || monitor.channels < 1) {
        throw Failure::of(Kind::formatUnavailable, 0);
    }
    capture::RecordStream::Options options;
    options.sinkInput = sinkInput;
    options.source = monitor.source;
    options.rate = static_cast<int>(monitor.rate);
    options.channels = std::min(monitor.channels, 8);
    return options;
}

std::unique_ptr<platform::capture::RecordStream> ProcessTap::openStream(
    capture::SoundServer& server, const capture::RecordStream::Options& options, SampleRing& ring,
    StallWatch& stall) {
    SampleRing* into = &ring;
    StallWatch* heard = &stall;
    try {
        return std::make_unique<capture::RecordStream>(
            server, options,
            [into, heard](std::span<const float> samples, int channels, double rate, double hostTime) {
                heard->heard();
                float peak = 0;
                for (const float x : samples)
                    peak = std::max(peak, std::fabs(x));  // a NaN leaves it as it was
                into->push(samples, channels, rate, hostTime, peak);
            });
    } catch (const capture::CaptureError& error) {
        throw Failure::of(Failure::Kind::ioProcFailed, statusOf(error));
    }
}

void ProcessTap::followDefaultSink() {
    static const vocalith::AppLogger logger("ProcessTap");
    try {
        const std::string sink = server_->defaults().sink;
        if (sink.empty() || sink == sink_) return;
        // The new stream runs before the old one goes; both feed the ring from the server's one thread.
        const auto options = monitorOf(*server_, sink, std::nullopt);
        stream_ = stall_.replacing([&] { return openStream(*server_, options, *ring_, stall_); });
        sink_ = sink;
    } catch (const std::exception& error) {
        logger.error("Could not follow the default output to its new device: " + std::string(error.what()));
    }
}

void ProcessTap::followApplication() {
    static const vocalith::AppLogger logger("ProcessTap");
    try {
        for (const auto& stream : server_->sinkInputs()) {
            if (stream.application != *bundleID_) continue;
            const std::string sink = sinkNamed(*server_, stream.device);
            const auto options = monitorOf(*server_, sink, stream.index);
            stream_ = stall_.replacing([&] { return openStream(*server_, options, *ring_, stall_); });
            sink_ = sink;
            return;
        }
    } catch (const std::exception& error) {
        logger.error("Could not follow " + *bundleID_ + " to its next stream: " + error.what());
    }
    // Not playing now: looked for again on the next round.
    streamLost_ = true;
}

void ProcessTap::deliverPending() {
    static const vocalith::AppLogger logger("ProcessTap");
    if (const auto dropped = ring_->dropped(); dropped != droppedReported_) {
        logger.warning("Dropped " + std::to_string(dropped - droppedReported_) +
                       " system-audio blocks: the track fell behind");
        droppedReported_ = dropped;
    }
    while (ring_->pop(block_)) {
        if (block_.samples.empty() || !(block_.rate > 0)) continue;
        // A block after a loss was heard before it was queued, so the capture is back: the track learns
        // it before it gets the block, whenever this loop last asked, or it would place what a thawed
        // server hands over for the time it was frozen.
        if (!stall_.captured()) reportConnection();
        buffer_.samples.swap(block_.samples);
        buffer_.channels = std::max(block_.channels, 1);
        buffer_.sampleRate = block_.rate;
        buffer_.peak = block_.peak;
        buffer_.hostTime = block_.hostTime;
        try {
            if (onBuffer_) onBuffer_(buffer_);
        } catch (const std::exception& error) {
            // Thrown out of the delivery thread it would end the process, and the recording with it.
            logger.error(std::string("A system-audio block was not recorded: ") + error.what());
        }
        block_.samples.swap(buffer_.samples);
    }
}

void ProcessTap::deliverLoop(std::stop_token stop) {
    // How often an application that stopped playing, or a server that went away, is looked for again.
    constexpr auto lookAgainEvery = std::chrono::milliseconds(250);
    constexpr auto reconnectEvery = std::chrono::seconds(1);
    auto lookedAt = std::chrono::steady_clock::time_point{};
    while (!stop.stop_requested()) {
        deliverPending();
        const auto now = std::chrono::steady_clock::now();
        if (connectionLost_ || !server_) {
            // The sound server stopped or restarted: system audio is tapped again once it is back.
            if (now - lookedAt >= reconnectEvery) {
                lookedAt = now;
                reconnect();
            }
        } else if (!bundleID_) {
            // "All processes" is what the default output plays, wherever the user moves it.
            if (defaultsChanged_.exchange(false) | streamLost_.exchange(false)) followDefaultSink();
        } else if (streamLost_ && now - lookedAt >= lookAgainEvery) {
            // The application's stream ended or moved to another output: its next one is tapped.
            lookedAt = now;
            streamLost_ = false;
            followApplication();
        }
        reportConnection();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ProcessTap::reportConnection() {
    static const vocalith::AppLogger logger("ProcessTap");
    // An application that is not playing now has no stream to deliver.
    const auto change = stall_.update(server_ && !connectionLost_, !bundleID_ || !streamLost_);
    if (!change) return;
    if (change->captured)
        logger.info("System audio is recorded again");
    else if (change->stalled)
        logger.error("The sound server stopped delivering: system audio is not recorded until it does");
    else
        logger.error("The sound server went away: system audio is not recorded until it is back");
    if (onConnection_) onConnection_(change->captured, change->at);
}

void ProcessTap::stop() {
    // The thread first, since it may replace the stream; then the stream, so that the ring gets nothing
    // more; then what the ring still holds, which was recorded.
    if (delivery_.joinable()) {
        delivery_.request_stop();
        delivery_.join();
    }
    delivery_ = {};
    stream_.reset();
    if (ring_) deliverPending();
    ring_.reset();
    server_.reset();
    onBuffer_ = nullptr;
    onConnection_ = nullptr;
    running_ = false;
}

std::vector<std::string> ProcessTap::bundleIDsRunningInput() {
    std::vector<std::string> ids;
    try {
        capture::SoundServer server(clientName);
        for (const auto& stream : server.sourceOutputs()) {
            if (!stream.corked) ids.push_back(stream.application);
        }
    } catch (const capture::CaptureError&) {
        // An unreachable server lists nobody.
    }
    return ids;
}

std::optional<std::uint32_t> ProcessTap::processID(const std::string& bundleID) {
    try {
        capture::SoundServer server(clientName);
        for (const auto& stream : server.sinkInputs()) {
            if (stream.application == bundleID) return stream.index;
        }
    } catch (const capture::CaptureError&) {
    }
    return std::nullopt;
}

std::optional<std::string> ProcessTap::defaultOutputDeviceUID() {
    try {
        capture::SoundServer server(clientName);
        std::string sink = server.defaults().sink;
        if (!sink.empty()) return sink;
    } catch (const capture::CaptureError&) {
    }
    return std::nullopt;
}

}  // namespace quillet
