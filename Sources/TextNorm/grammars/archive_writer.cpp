/*
 * Writes a transducer in the binary vector layout that load_gz reads, then wraps those bytes in
 * one gzip member with zlib. serialiseFst emits a header and then each state's final weight and
 * arcs in order. gzipArchive compresses the whole input in a single deflate call, and it throws
 * std::runtime_error on any zlib failure.
 */
#include "TextNorm/grammars/archive_writer.hpp"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace textnorm::grammars {
namespace {

// Copies the raw bytes in host byte order and size, so the output follows the byte order of the
// machine that writes it.
template <typename T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// A 32-bit length prefix, then the bytes with no terminator.
void putString(std::string& out, const std::string& s) {
    put<int32_t>(out, static_cast<int32_t>(s.size()));
    out += s;
}

}  // namespace

std::string serialiseFst(const ArchiveFst& fst) {
    std::string out;
    put<int32_t>(out, 2125659606);
    putString(out, fst.fstType);
    putString(out, fst.arcType);
    put<int32_t>(out, fst.version);
    put<int32_t>(out, fst.flags);
    put<uint64_t>(out, fst.properties);
    put<int64_t>(out, fst.start);
    put<int64_t>(out, static_cast<int64_t>(fst.states.size()));
    // The header's second 64-bit count is always written as zero, whatever the number of arcs.
    put<int64_t>(out, 0);
    for (const auto& state : fst.states) {
        // Each state is its final weight, its arc count, and then every arc as input label, output
        // label, weight and next state.
        put<float>(out, state.finalWeight);
        put<int64_t>(out, static_cast<int64_t>(state.arcs.size()));
        for (const auto& arc : state.arcs) {
            put<int32_t>(out, arc.ilabel);
            put<int32_t>(out, arc.olabel);
            put<float>(out, arc.weight);
            put<int32_t>(out, arc.nextState);
        }
    }
    return out;
}

std::string gzipArchive(std::string_view storedName, std::string_view content) {
    z_stream stream{};
    // Level 6 keeps the header's extra-flags byte at 0; 16 + window bits asks for a gzip wrapper.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // The header needs a mutable pointer that stays valid until deflate finishes, hence this local
    // copy.
    std::string name(storedName);
    gz_header header{};
    header.time = 1700000000;
    header.os = 3;
    header.name = reinterpret_cast<Bytef*>(name.data());
    if (deflateSetHeader(&stream, &header) != Z_OK) {
        deflateEnd(&stream);
        throw std::runtime_error("deflateSetHeader failed");
    }
    std::string out;
    // The buffer is sized from deflateBound, plus room for the stored name and the other header
    // fields, so a single Z_FINISH call is expected to end the stream. If it does not, the
    // function throws instead of looping.
    out.resize(deflateBound(&stream, static_cast<uLong>(content.size())) + name.size() + 64);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // Taken before deflateEnd frees the stream state.
    const auto written = out.size() - stream.avail_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    out.resize(written);
    return out;
}

}  // namespace textnorm::grammars
