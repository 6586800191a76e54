/*
 * Decompresses one zstd frame into a single block sized from the frame header, then unpacks that
 * block and builds a Grammar from it. Any failure along the way prints the reason and aborts.
 */
#include "TextNorm/fst/bundled.hpp"

#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace textnorm::fst::bundled {
namespace {

// Far above any grammar we ship; only keeps a damaged size field from eating the machine.
constexpr unsigned long long kMaxImageBytes = 1ull << 30;

[[noreturn]] void stop(const std::string& detail) {
    std::fprintf(stderr, "bundled grammar is a valid image: %s\n", detail.c_str());
    // Flushing before abort keeps the message from being lost.
    std::fflush(stderr);
    std::abort();
}

}  // namespace

Grammar load(const unsigned char* data, std::size_t size) {
    // The frame must record its content size. A frame without one is refused, since the block is
    // allocated before decompression.
    const unsigned long long bytes = ZSTD_getFrameContentSize(data, size);
    if (bytes == ZSTD_CONTENTSIZE_ERROR || bytes == ZSTD_CONTENTSIZE_UNKNOWN) stop("not a zstd frame with its size");
    if (bytes > kMaxImageBytes) stop("image size exceeds the limit");
    image::Block block = image::allocate(static_cast<std::size_t>(bytes));
    const std::size_t got = ZSTD_decompress(block.data.get(), block.bytes, data, size);
    if (ZSTD_isError(got)) stop(ZSTD_getErrorName(got));
    if (got != block.bytes) stop("image shorter than its frame says");
    image::unpack(block);
    std::string error;
    auto grammar = Grammar::fromImage(std::move(block), error);
    if (!grammar) stop(error);
    return std::move(*grammar);
}

}  // namespace textnorm::fst::bundled
