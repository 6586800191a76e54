#include "QuilletEngine/ScreenNameWatcher.hpp"

#include <cstdio>

#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Output.hpp"
#include "QuilletEngine/SideFile.hpp"

namespace quillet {

std::unique_ptr<ScreenNameWatcher> ScreenNameWatcher::toFile(const std::filesystem::path& folder, Instant startedAt,
                                                             const std::optional<std::string>& preferred) {
    if (!platform::vision::screenCaptureAllowed()) return nullptr;
    const auto file = SideFile::open(folder / "screen-names.jsonl");
    if (!file) return nullptr;
    const auto append = [file](const ScreenShotEvent& event) { file->appendLine(encodeJson(event)); };
    return std::make_unique<ScreenNameWatcher>(startedAt, preferred, append);
}

ScreenNameWatcher::ScreenNameWatcher(Instant startedAt, std::optional<std::string> preferred,
                                     std::function<void(const ScreenShotEvent&)> onShot,
                                     std::function<decltype(ScreenReader::read)> read)
    : startedAt_(startedAt), preferred_(std::move(preferred)), onShot_(std::move(onShot)), read_(std::move(read)) {}

ScreenNameWatcher::~ScreenNameWatcher() { stop(); }

void ScreenNameWatcher::start() {
    std::lock_guard guard(lock_);
    // A second start adds a sequence; stop ends them all.
    tasks_.emplace_back([this](std::stop_token stop) { run(stop); });
}

void ScreenNameWatcher::stop() {
    std::vector<std::jthread> tasks;
    {
        std::lock_guard guard(lock_);
        tasks.swap(tasks_);
        for (auto& task : tasks) task.request_stop();
    }
    wake_.notify_all();
    tasks.clear();  // joins
}

void ScreenNameWatcher::run(std::stop_token stop) {
    for (const double at : shotsAt) {
        const auto due = startedAt_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                          std::chrono::duration<double>(at));
        {
            std::unique_lock guard(lock_);
            wake_.wait_until(guard, stop, due, [] { return false; });
        }
        if (stop.stop_requested()) return;
        const auto elapsed = std::chrono::system_clock::now() - startedAt_;
        const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        std::optional<std::pair<std::string, std::vector<std::string>>> shot;
        try {
            shot = read_(preferred_);
        } catch (const std::exception&) {
            continue;  // a failed shot is skipped; the schedule goes on
        }
        if (shot) onShot_(ScreenShotEvent{t, shot->first, shot->second});
    }
}

void screenNamesOnce(const Args& args) {
    if (!platform::vision::screenCaptureAllowed()) throw EngineError::usage("needs Screen Recording");
    const std::optional<std::string> preferred = args.option("--app");
    const auto shot = ScreenReader::read(preferred);
    if (!shot) {
        // Ordinary standard output is standard error in the engine; the JSON channel stays empty.
        std::fputs("no call window on screen\n", stdout);
        std::fflush(stdout);
        return;
    }
    Output::line(ScreenShotEvent{0, shot->first, shot->second});
}

}  // namespace quillet
