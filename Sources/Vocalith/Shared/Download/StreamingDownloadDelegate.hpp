#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Net/Session.hpp"
#include "Platform/Net/TransferDelegate.hpp"
#include "Vocalith/Shared/Download/ProgressReporter.hpp"

namespace vocalith {

class SerialQueue;

// Writes one streamed transfer straight into the partial file and cancels it when fewer than
// `minStallBytes` arrive within a window of `stallWindow` seconds, or when the file would grow past
// `maxBytes` (>= 0).
class StreamingDownloadDelegate : public platform::net::TransferDelegate,
                                  public std::enable_shared_from_this<StreamingDownloadDelegate> {
public:
    using ResponseCallback = std::function<void(const platform::net::Response&)>;

    StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset, std::string path,
                              std::int64_t minStallBytes, double stallWindow, std::int64_t maxBytes,
                              ByteProgressCallback onProgress, ResponseCallback onResponse);
    ~StreamingDownloadDelegate() override;

    // Binds the transfer and starts the watchdog.
    void didStart(const std::shared_ptr<platform::net::TransferHandle>& task) override;
    Disposition didReceiveResponse(const platform::net::Response& response) override;
    void didReceiveData(const char* bytes, std::size_t size) override;

    // Ends the transfer: closes the file, stops the watchdog, and returns the response or throws the
    // error that decides the outcome (overrun, stall, resume mismatch, file error, transport error).
    platform::net::Response complete(const platform::net::TransferOutcome& outcome);

    // One watchdog tick.
    void checkStall();

    // The queue every stall timer of the process runs on.
    static SerialQueue& watchdogQueue();

private:
    // An error page is small; past this its body is not read on, and the status alone is the answer.
    static constexpr std::int64_t kMaxErrorBodyBytes = 64 << 10;

    struct State {
        std::shared_ptr<platform::net::TransferHandle> task;
        int fd = -1;
        std::int64_t bytesWritten = 0;
        std::int64_t expectedTotal = -1;
        std::exception_ptr writeError;
        bool finished = false;
        std::shared_ptr<std::atomic<bool>> watchdog;  // set to true to stop the timer
        std::int64_t bytesAtWindowStart = 0;
        bool stalled = false;
        bool cancelled = false;
        bool overrun = false;  // the body would have grown the file past maxBytes_
        bool errorAnswer = false;           // the answer is not a success: its body is read, not written
        std::int64_t bytesDiscarded = 0;    // of that body
        bool errorBodyCut = false;          // ended here once it passed kMaxErrorBodyBytes
        std::optional<std::string> rangeMismatch;
    };

    void fail(std::exception_ptr error);
    static void scheduleTick(std::weak_ptr<StreamingDownloadDelegate> delegate, std::shared_ptr<std::atomic<bool>> stop,
                             std::chrono::steady_clock::time_point due, std::chrono::nanoseconds window);

    const std::filesystem::path destination_;
    const std::int64_t resumeOffset_;
    const std::string path_;
    const std::int64_t minStallBytes_;
    const double stallWindow_;
    const std::int64_t maxBytes_;
    const ByteProgressCallback onProgress_;
    const ResponseCallback onResponse_;

    std::mutex mutex_;
    State state_;
};

}  // namespace vocalith
