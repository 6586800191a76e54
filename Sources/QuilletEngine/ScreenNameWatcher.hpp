#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/ScreenReader.hpp"

namespace quillet {

// Takes four shots of the call window during a recording and appends each to "screen-names.jsonl".
class ScreenNameWatcher {
public:
    using Instant = std::chrono::system_clock::time_point;

    // Seconds after the recording's start.
    static constexpr std::array<double, 4> shotsAt = {30, 90, 300, 900};

    // None when the screen cannot be read or the side file cannot be opened.
    static std::unique_ptr<ScreenNameWatcher> toFile(const std::filesystem::path& folder, Instant startedAt,
                                                     const std::optional<std::string>& preferred);

    ScreenNameWatcher(Instant startedAt, std::optional<std::string> preferred,
                      std::function<void(const ScreenShotEvent&)> onShot,
                      std::function<decltype(ScreenReader::read)> read = &ScreenReader::read);
    // Stops the shots and waits for one under way.
    ~ScreenNameWatcher();
    ScreenNameWatcher(const ScreenNameWatcher&) = delete;
    ScreenNameWatcher& operator=(const ScreenNameWatcher&) = delete;

    void start();
    // Takes no further shot; one under way still completes and is written.
    void stop();

private:
    void run(std::stop_token stop);

    Instant startedAt_;
    std::optional<std::string> preferred_;
    std::function<void(const ScreenShotEvent&)> onShot_;
    std::function<decltype(ScreenReader::read)> read_;
    std::mutex lock_;
    std::condition_variable_any wake_;
    std::vector<std::jthread> tasks_;
};

// The screen-names command: one shot printed as one line, or "no call window on screen".
void screenNamesOnce(const Args& args);

}  // namespace quillet
