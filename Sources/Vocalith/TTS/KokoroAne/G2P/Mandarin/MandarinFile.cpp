#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinFile.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

std::string MandarinFile::contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("cannot read", file,
                                                std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    std::string bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        // A read error (a folder, say) surfaces from the stream buffer as an exception of its own.
        throw std::filesystem::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
    }
    if (in.bad()) throw std::filesystem::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
    return bytes;
}

std::string MandarinFile::utf8Contents(const std::filesystem::path& file) {
    std::string text = contents(file);
    if (!isValidUtf8(text))
        throw std::filesystem::filesystem_error("not UTF-8", file, std::make_error_code(std::errc::illegal_byte_sequence));
    return text;
}

bool MandarinFile::isValidUtf8(std::string_view bytes) {
    // Invalid bytes decode as U+FFFD, so only valid UTF-8 survives the round trip unchanged.
    return TtsText::utf8(TtsText::scalars(bytes)) == bytes;
}

}  // namespace vocalith
