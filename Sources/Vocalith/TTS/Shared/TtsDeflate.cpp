/*
 * Compresses and decompresses raw DEFLATE through zlib; negative window bits select the headerless
 * format in both directions. Both functions refuse inputs longer than UINT_MAX, because zlib's
 * avail_in counts in unsigned int.
 */
#include "Vocalith/TTS/Shared/TtsDeflate.hpp"

#include <zlib.h>

#include <climits>

namespace vocalith {

std::string TtsDeflate::deflateRaw(const std::string& bytes, int level) {
    if (bytes.size() > UINT_MAX) throw Failure("input too large");
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Failure("cannot start deflating");
    // deflateBound gives the most the input can grow to under these settings, so a single Z_FINISH
    // call fits the whole stream into out, which is then cut to total_out.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // deflateEnd runs before the status check, so the stream's memory is released on both paths.
    if (status != Z_STREAM_END) throw Failure("deflate did not finish");
    return out;
}

std::string TtsDeflate::inflateRaw(const std::string& bytes, size_t maxInflatedBytes) {
    if (bytes.size() > UINT_MAX) throw Failure("input too large");
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        throw Failure(stream.msg ? stream.msg : "cannot start inflating");
    std::string out;
    // Output comes out in 64 KiB pieces until inflate reports the end of the stream; any bytes
    // after that end are left unread.
    char buffer[1 << 16];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        // An empty input ends here on the first pass, as Z_BUF_ERROR.
        if (status != Z_OK && status != Z_STREAM_END) {
            // Z_BUF_ERROR here means the input ended before the stream did.
            const std::string reason = stream.msg              ? stream.msg
                                       : status == Z_BUF_ERROR ? "unexpected end of stream"
                                                               : zError(status);
            inflateEnd(&stream);
            throw Failure(reason);
        }
        out.append(buffer, sizeof buffer - stream.avail_out);
        // The limit is checked after each append, so out may hold up to one more buffer, 65536
        // bytes, beyond maxInflatedBytes before the throw.
        if (out.size() > maxInflatedBytes) {
            inflateEnd(&stream);
            throw Failure("inflated size exceeds " + std::to_string(maxInflatedBytes) + " bytes");
        }
    }
    inflateEnd(&stream);
    return out;
}

}  // namespace vocalith
