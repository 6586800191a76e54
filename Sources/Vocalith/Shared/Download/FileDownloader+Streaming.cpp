/*
 * Streams one HTTP transfer straight into a partial file on disk. streamDownload creates a shared
 * StreamingDownloadDelegate and runs the session. didStart records the task and starts a stall
 * watchdog, didReceiveResponse decides whether to append to, restart or refuse the file, and
 * didReceiveData writes each piece and reports progress. complete closes the file and turns the
 * recorded state into a response or an error. All mutable state lives in state_ under mutex_, and
 * internal cancellations only set a flag and cancel the task, leaving complete to report why.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/Download/FileDownloader.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/SerialQueue.hpp"

namespace vocalith {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Wraps errno in a filesystem_error, so the path and the system message travel with the failure.
std::exception_ptr fileError(const std::string& what, const std::filesystem::path& path, int error) {
    return std::make_exception_ptr(
        std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category())));
}

// Accepts only a string that parses entirely as an integer; a leading minus is allowed, as
// from_chars permits for signed types. Trailing text or overflow gives nothing.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// The total after the "/" of a Content-Range value ("bytes 0-99/1000" gives 1000; "/*" gives nothing).
std::optional<std::int64_t> contentRangeTotal(const std::string& value) {
    // Empty pieces are dropped, so the last non-empty piece is parsed. "bytes 0-99/1000" splits
    // into "bytes 0-99" and "1000", while a "*" piece fails to parse.
    std::vector<std::string_view> pieces;
    std::string_view rest = value;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    if (pieces.empty()) return std::nullopt;
    return parseDecimal(pieces.back());
}

// The first byte of a Content-Range value "bytes A-B/T".
std::optional<std::int64_t> contentRangeStart(const std::string& value) {
    std::string_view text = value;
    // For example, "bytes 500-999/1000" gives 500. A value without the unit or the dash gives
    // nothing.
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parseDecimal(text.substr(0, dash));
}

}  // namespace

SerialQueue& StreamingDownloadDelegate::watchdogQueue() {
    // One static queue serves the watchdogs of all delegates, so their ticks run one at a time.
    static SerialQueue queue("com.vocalith.download.stall-watchdog");
    return queue;
}

StreamingDownloadDelegate::StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset,
                                                     std::string path, std::int64_t minStallBytes, double stallWindow,
                                                     std::int64_t maxBytes, ByteProgressCallback onProgress,
                                                     ResponseCallback onResponse)
    : destination_(std::move(destination)), resumeOffset_(resumeOffset), path_(std::move(path)),
      minStallBytes_(minStallBytes), stallWindow_(stallWindow), maxBytes_(maxBytes), onProgress_(std::move(onProgress)),
      onResponse_(std::move(onResponse)) {}

StreamingDownloadDelegate::~StreamingDownloadDelegate() {
    // Raising the flag stops any pending tick if complete never ran; the fd is closed here only
    // when complete did not close it.
    if (state_.watchdog) state_.watchdog->store(true);
    if (state_.fd >= 0) ::close(state_.fd);
}

void StreamingDownloadDelegate::didStart(const std::shared_ptr<platform::net::TransferHandle>& task) {
    {
        std::lock_guard lock(mutex_);
        state_.task = task;
    }
    // The watchdog stays off when either setting disables it.
    if (minStallBytes_ < 1 || !(stallWindow_ > 0)) return;
    // A window beyond what the clock holds would never fire anyway.
    double seconds = std::min(stallWindow_, 1e9);
    auto window = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock so that a transfer which has already completed does not get a
        // watchdog that nothing would stop.
        if (state_.finished) return;
        state_.watchdog = stop;
    }
    // Deadlines are absolute: each tick is due one window after the previous deadline, not after
    // the previous tick ran, so queue delays do not stretch the windows.
    scheduleTick(weak_from_this(), stop, std::chrono::steady_clock::now() + window, window);
}

void StreamingDownloadDelegate::scheduleTick(std::weak_ptr<StreamingDownloadDelegate> delegate,
                                             std::shared_ptr<std::atomic<bool>> stop,
                                             std::chrono::steady_clock::time_point due, std::chrono::nanoseconds window) {
    auto delay = due - std::chrono::steady_clock::now();
    // The closure holds the delegate weakly, so a pending tick does not keep it alive. It returns
    // once the delegate is gone or the stop flag is set.
    watchdogQueue().asyncAfter(delay, [delegate, stop, due, window] {
        if (stop->load()) return;
        auto self = delegate.lock();
        if (!self) return;
        self->checkStall();
        // Rescheduling stops once complete or the destructor has raised the flag during the check.
        if (!stop->load()) scheduleTick(delegate, stop, due + window, window);
    });
}

void StreamingDownloadDelegate::checkStall() {
    std::shared_ptr<platform::net::TransferHandle> task;
    {
        std::lock_guard lock(mutex_);
        if (state_.finished || state_.stalled || !state_.task) return;
        // For example, 300 KB written since the last tick against a 1 MiB minimum marks a stall.
        // The baseline moves forward either way, so each window is judged on its own bytes.
        std::int64_t delta = state_.bytesWritten - state_.bytesAtWindowStart;
        state_.bytesAtWindowStart = state_.bytesWritten;
        if (delta >= minStallBytes_) return;
        // The flag is set once, after which later ticks return early; complete turns it into
        // DownloadError::stalled.
        state_.stalled = true;
        task = state_.task;
    }
    logger().warning("Download of " + path_ + " stalled (<" + std::to_string(minStallBytes_) + " bytes in " +
                     std::to_string(static_cast<std::int64_t>(stallWindow_)) + "s); cancelling for retry.");
    // The task is cancelled outside the lock, so mutex_ is not held across the transport call.
    task->cancel();
}

void StreamingDownloadDelegate::fail(std::exception_ptr error) {
    std::shared_ptr<platform::net::TransferHandle> task;
    {
        std::lock_guard lock(mutex_);
        // Only the first error is kept, and complete rethrows it.
        if (!state_.writeError) state_.writeError = std::move(error);
        state_.cancelled = true;
        task = state_.task;
    }
    if (task) task->cancel();
}

platform::net::TransferDelegate::Disposition StreamingDownloadDelegate::didReceiveResponse(
    const platform::net::Response& response) {
    if (onResponse_) onResponse_(response);
    // A non-success answer never opens the file. Its body is drained, and complete hands back the
    // response so the caller sees the status.
    if (!response.isSuccess()) {
        std::lock_guard lock(mutex_);
        state_.errorAnswer = true;
        return Disposition::allow;  // the body is read but not written
    }

    // There is no O_TRUNC, so existing bytes survive for a resume; restart empties the file only
    // when needed.
    int fd = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail(fileError("cannot open partial file", destination_, errno));
        return Disposition::cancel;
    }
    std::int64_t base = 0;
    // Empties the file if it is not already empty, rewinds to offset 0 and resets base. On failure
    // it closes the descriptor and records the error, so callers only need to cancel.
    auto restart = [&]() -> bool {
        // An empty file is left alone: ext4 takes a truncation to zero for a file being replaced and
        // flushes the whole new content when it is closed, which costs a large download a third of its time.
        struct stat info {};
        const bool empty = ::fstat(fd, &info) == 0 && info.st_size == 0;
        if ((!empty && ::ftruncate(fd, 0) != 0) || ::lseek(fd, 0, SEEK_SET) != 0) {
            int error = errno;
            ::close(fd);
            fail(fileError("cannot truncate partial file", destination_, error));
            return false;
        }
        base = 0;
        return true;
    };

    if (response.statusCode == 206) {
        off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) {
            int error = errno;
            ::close(fd);
            fail(fileError("cannot seek in partial file", destination_, error));
            return Disposition::cancel;
        }
        // A 206 continues the file only when its range begins exactly where the file on disk ends.
        auto range = response.value("Content-Range");
        auto start = range ? contentRangeStart(*range) : std::nullopt;
        // Appending needs three offsets to agree. For example, with resumeOffset 500, a file size
        // of 500 and "bytes 500-…", counting starts at 500.
        if (start && *start == resumeOffset_ && *start == static_cast<std::int64_t>(end)) {
            base = resumeOffset_;
        } else if (start && *start == 0) {
            if (!restart()) return Disposition::cancel;
        } else {
            // Bytes from elsewhere in the file would corrupt it: empty it so the retry starts from zero.
            if (!restart()) return Disposition::cancel;
            ::close(fd);
            std::lock_guard lock(mutex_);
            state_.rangeMismatch = "resumed at byte " + std::to_string(static_cast<std::int64_t>(end)) +
                                   " but the server sent Content-Range: " + range.value_or("(none)");
            return Disposition::cancel;
        }
    } else if (!restart()) {
        return Disposition::cancel;
    }

    std::int64_t total;
    auto range = response.value("Content-Range");
    auto rangeTotal = range ? contentRangeTotal(*range) : std::nullopt;
    // The Content-Range total is the size of the whole file. Otherwise the announced length counts
    // after base, so base 500 and length 500 give 1000; -1 means the total is unknown.
    if (rangeTotal) {
        total = *rangeTotal;
    } else {
        // A length past what the total can hold is as good as unannounced.
        total = response.expectedContentLength < 0 ||
                        response.expectedContentLength > std::numeric_limits<std::int64_t>::max() - base
                    ? -1
                    : base + response.expectedContentLength;
    }

    std::lock_guard lock(mutex_);
    // A negative maxBytes_ disables the bound. An unknown total of -1 passes this check, and the
    // per-piece check in didReceiveData enforces the bound instead.
    if (maxBytes_ >= 0 && (total > maxBytes_ || base > maxBytes_)) {
        // Announced as longer than allowed, or resumed past the bound: refused before a byte is written.
        ::close(fd);
        state_.overrun = true;
        return Disposition::cancel;
    }
    // From here on, didReceiveData writes to this descriptor and complete closes it.
    state_.fd = fd;
    state_.bytesWritten = base;
    // The watchdog counts what arrives in this transfer, not what an earlier one left on disk.
    state_.bytesAtWindowStart = base;
    state_.expectedTotal = total;
    return Disposition::allow;
}

void StreamingDownloadDelegate::didReceiveData(const char* bytes, std::size_t size) {
    int fd;
    bool cutOff = false;
    std::shared_ptr<platform::net::TransferHandle> task;
    {
        std::lock_guard lock(mutex_);
        if (state_.errorAnswer) {
            // Nothing of an error answer's body is kept, so nothing else would ever end an endless one.
            if (state_.errorBodyCut) return;
            // Adding at most one past the limit per piece keeps the counter from overflowing
            // however much arrives, while still letting it cross the limit.
            state_.bytesDiscarded += static_cast<std::int64_t>(std::min<std::size_t>(size, kMaxErrorBodyBytes + 1));
            if (state_.bytesDiscarded <= kMaxErrorBodyBytes) return;
            // The task is cancelled only once. errorBodyCut makes complete return the response
            // rather than the cancellation error.
            state_.errorBodyCut = cutOff = true;
        } else {
            // After a write failure, an overrun or a refused or error response, further data is
            // dropped.
            if (state_.fd < 0 || state_.writeError || state_.overrun) return;
            fd = state_.fd;
            // Data keeps coming, so the watchdog never fires: a body past its bound ends here, unwritten.
            if (maxBytes_ >= 0 && size > static_cast<std::uint64_t>(maxBytes_ - state_.bytesWritten)) {
                state_.overrun = cutOff = true;
            }
        }
        if (cutOff) task = state_.task;
    }
    if (cutOff) {
        if (task) task->cancel();
        return;
    }
    // Writes outside the lock with the descriptor copied under it. A failure records a
    // filesystem_error and cancels the task.
    if (int error = AtomicFile::writeAll(fd, std::string_view(bytes, size)); error != 0) {
        fail(fileError("cannot write partial file", destination_, error));
        return;
    }
    std::int64_t written, total;
    {
        std::lock_guard lock(mutex_);
        state_.bytesWritten += static_cast<std::int64_t>(size);
        written = state_.bytesWritten;
        total = state_.expectedTotal;
    }
    // onProgress receives the bytes on disk, including any resumed prefix, and -1 when the total
    // is unknown.
    if (onProgress_) onProgress_(written, total);
}

platform::net::Response StreamingDownloadDelegate::complete(const platform::net::TransferOutcome& outcome) {
    bool stalled, overrun, errorBodyCut;
    std::exception_ptr writeError;
    std::optional<std::string> mismatch;
    {
        std::lock_guard lock(mutex_);
        // Stops the watchdog and drops the task, so no later tick or fail can cancel a finished
        // transfer, then closes the file.
        if (state_.watchdog) state_.watchdog->store(true);
        state_.watchdog.reset();
        state_.finished = true;
        state_.task.reset();
        if (state_.fd >= 0) {
            ::close(state_.fd);
            state_.fd = -1;
        }
        stalled = state_.stalled;
        overrun = state_.overrun;
        errorBodyCut = state_.errorBodyCut;
        writeError = state_.writeError;
        mismatch = state_.rangeMismatch;
    }
    // The order sets precedence: the delegate's own reasons for cancelling come before the
    // transport's error, which those cancellations would have caused.
    if (overrun) throw FileDownloader::BodyTooLong(maxBytes_);
    if (stalled) throw DownloadError::stalled(path_, stallWindow_);
    if (mismatch) throw DownloadError::invalidArtifact(path_, *mismatch);
    if (writeError) std::rethrow_exception(writeError);
    // The transport reports the cut-off as a cancellation, but the response already received is
    // what decides the outcome.
    if (errorBodyCut && outcome.response) return *outcome.response;  // cut off here: the status decides
    if (outcome.error) throw *outcome.error;
    if (outcome.response) return *outcome.response;
    throw DownloadError::invalidResponse();
}

platform::net::Response FileDownloader::streamDownload(
    const platform::net::Request& request, const std::filesystem::path& destination, std::int64_t resumeOffset,
    const std::string& path, std::int64_t minStallBytes, double stallWindow, std::int64_t maxBytes,
    const std::optional<platform::net::SessionConfiguration>& configuration, const ByteProgressCallback& onProgress,
    const StreamingDownloadDelegate::ResponseCallback& onResponse, std::stop_token stop) {
    checkCancellation(stop);
    // A shared_ptr is needed because didStart takes weak_from_this for the watchdog ticks.
    auto delegate = std::make_shared<StreamingDownloadDelegate>(destination, resumeOffset, path, minStallBytes,
                                                                stallWindow, maxBytes, onProgress, onResponse);
    // One session per transfer; the connection under it is the thread's own and outlives the transfer.
    platform::net::Session session(configuration ? *configuration : HFClient::session().configuration());
    // The delegate is passed by reference and stays alive through the local shared_ptr until
    // complete returns.
    platform::net::TransferOutcome outcome = session.stream(request, *delegate, stop);
    return delegate->complete(outcome);
}

}  // namespace vocalith
