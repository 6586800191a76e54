#include "QuilletEngine/MicCapture.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Capture/CaptureError.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Output.hpp"
#include "QuilletEngine/RecorderEvents.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace quillet {

namespace capture = platform::capture;

namespace {

constexpr auto drainEvery = std::chrono::milliseconds(10);
constexpr auto settleAfterDefaultChange = std::chrono::milliseconds(300);
// How often a lost sound server is tried again.
constexpr auto reconnectEvery = std::chrono::seconds(1);

const vocalith::AppLogger& micCaptureLogger() {
    static const vocalith::AppLogger log("MicCapture");
    return log;
}

}  // namespace

MicCapture::MicCapture() = default;

MicCapture::~MicCapture() {
    stop();
}

bool MicCapture::lidClosed() {
    return capture::lidClosed();
}

std::optional<MicCapture::Device> MicCapture::preferredDefault(const std::string& defaultSource,
                                                               const std::vector<Device>& sources,
                                                               bool lidClosed) {
    const auto found = std::find_if(sources.begin(), sources.end(),
                                    [&](const Device& d) { return d.name == defaultSource; });
    // A monitor of the speakers is no microphone.
    if (found == sources.end() || found->isMonitor) return std::nullopt;
    if (!found->builtIn || !lidClosed) return *found;
    for (const auto& device : sources) {
        if (!device.builtIn && !device.isMonitor && device.connected && !device.suspended) return device;
    }
    return *found;
}

std::optional<MicCapture::Device> MicCapture::preferredDefault() {
    if (!server_) return std::nullopt;  // lost, and not back yet
    try {
        return preferredDefault(server_->defaults().source, server_->sources(), lidClosed());
    } catch (const capture::CaptureError&) {
        return std::nullopt;
    }
}

void MicCapture::start(const std::optional<std::string>& deviceUID, Samples onSamples,
                       Connection onConnection) {
    onSamples_ = std::move(onSamples);
    onConnection_ = std::move(onConnection);
    followDefault_ = !deviceUID;
    deviceUID_ = deviceUID;
    started_ = true;
    try {
        connect();
    } catch (const capture::CaptureError& error) {
        throw EngineError::micUnavailable("No microphone input");
    }
    std::optional<Device> device = namedOrPreferred();
    if (!device) throw EngineError::micUnavailable("No microphone input");
    try {
        use(*device);
    } catch (const capture::CaptureError&) {
        throw EngineError::micUnavailable("The microphone can't be used");
    }
    queue_.asyncAfter(drainEvery, [this] { drain(); });
}

void MicCapture::connect() {
    server_ = std::make_unique<capture::SoundServer>(
        "Quillet Microphone", [this](capture::ServerEvent event, std::uint32_t) {
            // The server's thread only raises flags; the queue acts on them.
            if (event == capture::ServerEvent::defaultsChanged)
                defaultsChanged_ = true;
            else if (event == capture::ServerEvent::connectionLost)
                connectionLost_ = true;
            else
                sourceRemoved_ = true;
        });
}

std::optional<MicCapture::Device> MicCapture::namedOrPreferred() {
    if (deviceUID_) {
        for (const auto& candidate : server_->sources()) {
            if (candidate.name == *deviceUID_ && !candidate.isMonitor) return candidate;
        }
    }
    return preferredDefault();
}

void MicCapture::reconnect() {
    // The old stream and connection are dead; they go first, the stream before its connection.
    stream_.reset();
    server_.reset();
    try {
        connect();
    } catch (const capture::CaptureError&) {
        server_.reset();
        return;  // tried again on a later round
    }
    connectionLost_ = false;
    // Until a device is open again none is in use, so that a later switch to the same one opens it.
    const auto previous = std::exchange(device_, std::nullopt);
    const auto device = namedOrPreferred();
    if (!device) return;
    const bool another = !previous || previous->name != device->name;
    try {
        use(*device);
    } catch (const std::exception& error) {
        micCaptureLogger().error("The microphone could not be opened again: " + std::string(error.what()));
        return;
    }
    zerosSince_.reset();
    if (another) Output::line(MicEvent{"mic-changed", device->description});
}

void MicCapture::use(const Device& device) {
    SampleRing* into = &ring_;
    StallWatch* stall = &stall_;
    // Its first blocks' stamp must not be wiped: a source that then stops (one that hands over seconds at
    // a time, and freezes before its next) would never be watched.
    auto stream = stall_.replacing([&] {
        return std::make_unique<capture::RecordStream>(
            *server_, capture::RecordStream::Options{device.name, std::nullopt, 16000, 1},
            [into, stall](std::span<const float> samples, int channels, double rate, double hostTime) {
                stall->heard();
                into->push(samples, channels, rate, hostTime);
            });
    });
    // The old stream goes only once the new one runs; its last blocks are still in the ring.
    stream_ = std::move(stream);
    device_ = device;
}

void MicCapture::switchTo(const std::optional<Device>& device) {
    if (stopped_ || !device || (device_ && device_->name == device->name)) return;
    try {
        use(*device);
    } catch (const std::exception& error) {
        micCaptureLogger().error("Switch to " + device->name + " failed: " + error.what());
        Output::line(SimpleEvent{"error", "Couldn't switch to " + device->description + ": " + error.what()});
    }
    zerosSince_.reset();
    Output::line(MicEvent{"mic-changed", device->description});
}

void MicCapture::handleEvents() {
    if (connectionLost_ || !server_) {
        // The sound server stopped or restarted: the microphone is recorded again once it is back.
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReconnect_ >= reconnectEvery) {
            lastReconnect_ = now;
            reconnect();
        }
        return;
    }
    if (defaultsChanged_.exchange(false) && followDefault_) {
        queue_.asyncAfter(settleAfterDefaultChange, [this] {
            if (!stopped_) switchTo(preferredDefault());
        });
    }
    if (sourceRemoved_.exchange(false) && device_) {
        bool present = false;
        try {
            for (const auto& source : server_->sources()) present = present || source.name == device_->name;
        } catch (const capture::CaptureError&) {
            present = true;  // the server is gone, not the device; nothing to switch to
        }
        if (!present) switchTo(preferredDefault());
    }
}

void MicCapture::drain() {
    if (stopped_) return;
    drainRing();
    handleEvents();
    reportConnection();
    queue_.asyncAfter(drainEvery, [this] { drain(); });
}

void MicCapture::reportConnection() {
    const auto change = stall_.update(server_ && !connectionLost_);
    if (!change) return;
    if (change->captured)
        micCaptureLogger().info("The microphone is recorded again");
    else if (change->stalled)
        micCaptureLogger().error(
            "The sound server stopped delivering: the microphone is not recorded until it does");
    else
        micCaptureLogger().error(
            "The sound server went away: the microphone is not recorded until it is back");
    if (onConnection_) onConnection_(change->captured, change->at);
}

void MicCapture::drainRing() {
    SampleRing::Block block;
    // Bounded by what the ring holds.
    for (int i = 0; i < 4096 && ring_.pop(block); ++i) {
        std::vector<float> samples;
        if (block.channels > 1) {
            const auto c = static_cast<std::size_t>(block.channels);
            for (std::size_t k = 0; k < block.samples.size(); k += c) samples.push_back(block.samples[k]);
        } else {
            samples = std::move(block.samples);
        }
        noticeSilence(samples);
        if (!onSamples_ || samples.empty()) continue;
        // A block after a loss was heard before it was queued, so the capture is back: the track learns
        // it before it gets the block, whenever this loop last asked, or it would place what a thawed
        // server hands over for the time it was frozen.
        if (!stall_.captured()) reportConnection();
        try {
            onSamples_(samples, block.rate, block.hostTime);
        } catch (const std::exception& error) {
            // One block the track could not take must not end the drain, and with it the recording.
            micCaptureLogger().error(std::string("A microphone block was not recorded: ") + error.what());
        }
    }
    if (const auto dropped = ring_.dropped(); dropped != droppedReported_) {
        micCaptureLogger().warning("Dropped " + std::to_string(dropped - droppedReported_) +
                                   " microphone blocks: the track fell behind");
        droppedReported_ = dropped;
    }
}

std::string MicCapture::deviceName() const {
    return device_ ? device_->description : "microphone";
}

void MicCapture::noticeSilence(const std::vector<float>& samples) {
    if (samples.empty()) return;
    const bool sound = std::any_of(samples.begin(), samples.end(), [](float x) { return x != 0.0f; });
    if (sound) {
        zerosSince_.reset();
        if (saidSilent_) {
            saidSilent_ = false;
            Output::line(MicEvent{"mic-sound", deviceName()});
        }
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!zerosSince_) zerosSince_ = now;
    if (!saidSilent_ && now - *zerosSince_ >= silentAfter) {
        saidSilent_ = true;
        Output::line(MicEvent{"mic-silent", deviceName()});
        if (followDefault_) switchTo(preferredDefault());
    }
}

void MicCapture::stop() {
    if (!started_) return;
    started_ = false;
    queue_.sync([this] {
        if (stopped_) return;
        // The stream first: once it is closed nothing more enters the ring, and what the ring still
        // holds was recorded and goes to the track. Stopped before that, so that no switch follows.
        stream_.reset();
        stopped_ = true;
        drainRing();
        server_.reset();
    });
}

void ensureMicPermission() {}

}  // namespace quillet
