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
        case ProcessTap::Failure::Kind::processNotFound: return "processNotFound";
        case ProcessTap::Failure::Kind::tapCreationFailed: return "tapCreationFailed";
        case ProcessTap::Failure::Kind::aggregateDeviceFailed: return "aggregateDeviceFailed";
        case ProcessTap::Failure::Kind::formatUnavailable: return "formatUnavailable";
        case ProcessTap::Failure::Kind::ioProcFailed: return "ioProcFailed";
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

// A status for the failure cases: the server's error number, negated as a platform status is.
std::int32_t statusOf(const capture::CaptureError& error) { return error.serverError > 0 ? -error.serverError : -1; }

}  // namespace

ProcessTap::Failure::Failure(Kind kind, std::string bundleID, std::int32_t status)
    : vocalith::Error(describe(kind, bundleID, status)), kind(kind), bundleID(std::move(bundleID)), status(status) {}

ProcessTap::ProcessTap() = default;

ProcessTap::~ProcessTap() { stop(); }

void ProcessTap::start(const std::optional<std::string>& bundleID, Handler onBuffer) {
    if (stream_) return;
    using Kind = Failure::Kind;
    std::unique_ptr<capture::SoundServer> server;
    try {
        server = std::make_unique<capture::SoundServer>(clientName);
    } catch (const capture::CaptureError& error) {
        throw Failure::of(Kind::tapCreationFailed, statusOf(error));
    }

    capture::RecordStream::Options options;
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
            options.sinkInput = found->index;
            for (const auto& candidate : server->sinks()) {
                if (candidate.index == found->device) sink = candidate.name;
            }
        } else {
            sink = server->defaults().sink;
        }
    } catch (const capture::CaptureError& error) {
        throw Failure::of(Kind::tapCreationFailed, statusOf(error));
    }
    if (sink.empty()) throw Failure::of(Kind::aggregateDeviceFailed, 0);

    capture::Monitor monitor;
    try {
        monitor = server->sinkMonitor(sink);
    } catch (const capture::CaptureError& error) {
        throw Failure::of(Kind::aggregateDeviceFailed, statusOf(error));
    }
    if (!(monitor.rate >= 1000 && monitor.rate <= 768000) || monitor.channels < 1) {
        throw Failure::of(Kind::formatUnavailable, 0);
    }
    options.source = monitor.source;
    options.rate = static_cast<int>(monitor.rate);
    options.channels = std::min(monitor.channels, 8);

    // Ten seconds of audio between the server's thread and the delivery thread.
    auto ring = std::make_unique<SampleRing>(static_cast<std::size_t>(options.rate * options.channels * 10), 4096);
    SampleRing* into = ring.get();
    std::unique_ptr<capture::RecordStream> stream;
    try {
        stream = std::make_unique<capture::RecordStream>(
            *server, options, [into](std::span<const float> samples, int channels, double rate, double hostTime) {
                float peak = 0;
                for (const float x : samples) peak = std::max(peak, std::fabs(x));  // a NaN leaves it as it was
                into->push(samples, channels, rate, hostTime, peak);
            });
    } catch (const capture::CaptureError& error) {
        throw Failure::of(Kind::ioProcFailed, statusOf(error));
    }
    server_ = std::move(server);
    ring_ = std::move(ring);
    stream_ = std::move(stream);
    onBuffer_ = std::move(onBuffer);
    delivery_ = std::jthread([this](std::stop_token stop) { deliverLoop(stop); });
}

void ProcessTap::deliverLoop(std::stop_token stop) {
    static const vocalith::AppLogger logger("ProcessTap");
    Buffer buffer;
    SampleRing::Block block;
    std::uint64_t droppedReported = 0;
    const auto deliverAll = [&] {
        if (const auto dropped = ring_->dropped(); dropped != droppedReported) {
            logger.warning("Dropped " + std::to_string(dropped - droppedReported) + " system-audio blocks: the track fell behind");
            droppedReported = dropped;
        }
        while (ring_->pop(block)) {
            if (block.samples.empty() || !(block.rate > 0)) continue;
            buffer.samples.swap(block.samples);
            buffer.channels = std::max(block.channels, 1);
            buffer.sampleRate = block.rate;
            buffer.peak = block.peak;
            buffer.hostTime = block.hostTime;
            try {
                if (onBuffer_) onBuffer_(buffer);
            } catch (const std::exception& error) {
                // Thrown out of this thread it would end the process, and the recording with it.
                logger.error(std::string("A system-audio block was not recorded: ") + error.what());
            }
            block.samples.swap(buffer.samples);
        }
    };
    while (!stop.stop_requested()) {
        deliverAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // stop() closed the stream before asking this thread to end: the ring is complete, and what it
    // still holds was recorded.
    deliverAll();
}

void ProcessTap::stop() {
    // The stream first, so the ring gets nothing more; then the thread that empties it.
    stream_.reset();
    if (delivery_.joinable()) {
        delivery_.request_stop();
        delivery_.join();
    }
    delivery_ = {};
    ring_.reset();
    server_.reset();
    onBuffer_ = nullptr;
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
