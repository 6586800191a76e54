#include "QuilletEngine/Capture.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/EngineError.hpp"

namespace quillet {

namespace {

std::string trimmed(const std::string& text) {
    constexpr const char* space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

void readControl(std::function<void(const std::string&)> handler) {
    std::thread([handler = std::move(handler)] {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                handler(trimmed(pending.substr(start, end - start)));
            }
            pending.erase(0, start);
        }
        if (!pending.empty()) handler(trimmed(pending));
        handler("stop");
    }).detach();
}

MixResult mix(const Args& args) {
    const auto micUrl = Audio::checkReadable(args.required("--mic"));
    const auto systemUrl = Audio::checkReadable(args.required("--system"));
    const std::filesystem::path out(args.required("--out"));
    (void)micUrl, (void)systemUrl, (void)out;
    throw EngineError::internal("The mix command is not available in this build yet");
}

MixResult encode(const Args& args) {
    const auto input = Audio::checkReadable(args.required("--input"));
    const std::filesystem::path out(args.required("--out"));
    (void)input, (void)out;
    throw EngineError::internal("The encode command is not available in this build yet");
}

}  // namespace quillet
