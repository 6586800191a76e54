/*
 * Reads a gzip-compressed grammar in OpenFst's binary vector format. inflateArchive decompresses
 * it within a size limit. parseFstBinary checks the header, skips any symbol tables and reads the
 * states and arcs into an image::Source, validating each label, next state and weight, then passes
 * it through image::build to Grammar::fromImage. Both report problems through an error string;
 * load_gz runs them in turn and aborts the process with the message on any failure.
 */
#include "TextNorm/fst/load_gz.hpp"

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the grammar reader assumes a little-endian host"
#endif

namespace textnorm::fst {
namespace {

constexpr int32_t kFstMagic = 2125659606;
constexpr int32_t kSymbolTableMagic = 2125658996;
// Far above any grammar we ship; only keeps a broken archive from eating the machine.
constexpr std::size_t kMaxInflatedBytes = std::size_t{1} << 30;
// Caps the state count at the int32 maximum, the range of an arc's next field.
constexpr int64_t kMaxStates = std::numeric_limits<int32_t>::max();

[[noreturn]] void stop(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    // Flushed so the message is written before abort ends the process.
    std::fflush(stderr);
    std::abort();
}

// A bounds-checked cursor over the inflated bytes: no read goes past size_, and a failed read
// leaves the position unchanged.
class Reader {
public:
    Reader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t remaining() const { return size_ - pos_; }

    template <typename T>
    bool read(T& value) {
        if (remaining() < sizeof(T)) return false;
        std::memcpy(&value, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }

    bool readString(std::string& value) {
        int32_t length = 0;
        // An int32 length prefix is refused when negative or longer than what remains, so a lying
        // length fails instead of reading past the end.
        if (!read(length) || length < 0 || static_cast<std::size_t>(length) > remaining()) return false;
        value.assign(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        return true;
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Reads a symbol table only to move past it, discarding names and keys. Each entry takes at least
// 12 bytes, so a count larger than the data fails as truncated.
bool skipSymbolTable(Reader& in, std::string& error) {
    int32_t magic = 0;
    std::string name;
    int64_t available = 0;
    int64_t count = 0;
    if (!in.read(magic) || magic != kSymbolTableMagic) {
        error = "bad symbol table magic number";
        return false;
    }
    if (!in.readString(name) || !in.read(available) || !in.read(count) || count < 0) {
        error = "truncated symbol table";
        return false;
    }
    for (int64_t i = 0; i < count; ++i) {
        std::string symbol;
        int64_t key = 0;
        if (!in.readString(symbol) || !in.read(key)) {
            error = "truncated symbol table";
            return false;
        }
    }
    return true;
}

}  // namespace

namespace detail {

bool inflateArchive(const unsigned char* data, std::size_t size, std::vector<unsigned char>& out, std::string& error) {
    out.clear();
    z_stream stream{};
    // 16 + window bits: a gzip member only, with its header, CRC-32 and length checked by zlib.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        error = "cannot start the decompressor";
        return false;
    }
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    // avail_in is a uInt; the round trip refuses input whose size does not fit it rather than
    // decompressing only part of it.
    if (static_cast<std::size_t>(stream.avail_in) != size) {
        inflateEnd(&stream);
        error = "archive too large";
        return false;
    }
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // The limit is checked before each growth, so the buffer stops growing once it holds
        // kMaxInflatedBytes.
        if (out.size() >= kMaxInflatedBytes) {
            inflateEnd(&stream);
            error = "inflated size exceeds the limit";
            return false;
        }
        const std::size_t used = out.size();
        // Grows to 64 KiB first, then doubles (64, 128, 256 KiB…), so the number of inflate rounds
        // grows with the log of the output size.
        out.resize(used + (used < 65536 ? 65536 : used));
        stream.next_out = out.data() + used;
        stream.avail_out = static_cast<uInt>(out.size() - used);
        status = inflate(&stream, Z_NO_FLUSH);
        // Trims the unused tail, so `out` holds only bytes actually produced.
        out.resize(out.size() - stream.avail_out);
        if (status == Z_STREAM_END) break;
        if (status != Z_OK) {
            // Each round starts with fresh output space, so Z_BUF_ERROR means the input ended
            // before the gzip member did.
            error = stream.msg ? stream.msg : (status == Z_BUF_ERROR ? "unexpected end of archive" : "inflate failed");
            inflateEnd(&stream);
            return false;
        }
    }
    // Any input left after the end of the stream is refused.
    const bool trailing = stream.avail_in != 0;
    inflateEnd(&stream);
    if (trailing) {
        error = "bytes follow the gzip member";
        return false;
    }
    return true;
}

std::optional<Grammar> parseFstBinary(const unsigned char* data, std::size_t size, std::string& error) {
    Reader in(data, size);
    int32_t magic = 0;
    if (!in.read(magic)) {
        error = "truncated header";
        return std::nullopt;
    }
    if (magic != kFstMagic) {
        error = "bad magic number";
        return std::nullopt;
    }
    std::string fstType;
    std::string arcType;
    int32_t version = 0;
    int32_t flags = 0;
    uint64_t properties = 0;
    int64_t start = 0;
    int64_t numStates = 0;
    int64_t numArcs = 0;
    if (!in.readString(fstType) || !in.readString(arcType) || !in.read(version) || !in.read(flags) ||
        !in.read(properties) || !in.read(start) || !in.read(numStates) || !in.read(numArcs)) {
        error = "truncated header";
        return std::nullopt;
    }
    if (fstType != "vector") {
        error = "fst type \"" + fstType + "\" is not \"vector\"";
        return std::nullopt;
    }
    if (arcType != "standard") {
        error = "arc type \"" + arcType + "\" is not \"standard\"";
        return std::nullopt;
    }
    if (version < 2) {
        error = "file version " + std::to_string(version) + " is too old";
        return std::nullopt;
    }
    // Values 0 to 7 pass. Bit 1 and bit 2 each announce a symbol table, which is skipped (bit 1's
    // table first); bit 4 makes nothing be read.
    if (flags < 0 || flags >= 8) {
        error = "unknown header flags " + std::to_string(flags);
        return std::nullopt;
    }
    if ((flags & 1) && !skipSymbolTable(in, error)) return std::nullopt;
    if ((flags & 2) && !skipSymbolTable(in, error)) return std::nullopt;
    // Every state takes at least 12 bytes, which bounds a count that lies.
    if (numStates < 0 || numStates > kMaxStates || static_cast<uint64_t>(numStates) > in.remaining() / 12) {
        error = "state count " + std::to_string(numStates) + " does not fit the data";
        return std::nullopt;
    }
    if (start < -1 || start >= numStates) {
        error = "start state " + std::to_string(start) + " out of range";
        return std::nullopt;
    }

    image::Source source;
    source.start = start;
    source.properties = properties;
    source.finalWeights.reserve(static_cast<std::size_t>(numStates));
    source.arcBegin.reserve(static_cast<std::size_t>(numStates) + 1);
    // Every arc takes 16 bytes of the data, which bounds the room taken for them.
    source.arcs.reserve(in.remaining() / 16);
    for (int64_t s = 0; s < numStates; ++s) {
        float finalWeight = 0.0f;
        int64_t arcCount = 0;
        if (!in.read(finalWeight) || !in.read(arcCount)) {
            error = "truncated state " + std::to_string(s);
            return std::nullopt;
        }
        if (std::isnan(finalWeight) || finalWeight == -std::numeric_limits<float>::infinity()) {
            error = "bad final weight in state " + std::to_string(s);
            return std::nullopt;
        }
        source.finalWeights.push_back(finalWeight);
        // The state's first arc index is recorded before its arcs are appended; the push after the
        // loop closes the last range.
        source.arcBegin.push_back(static_cast<uint32_t>(source.arcs.size()));
        // Each arc is 16 bytes (two int32 labels, a float and an int32), so passing this check
        // means the four unchecked reads below all succeed.
        if (arcCount < 0 || static_cast<uint64_t>(arcCount) > in.remaining() / 16) {
            error = "arc count of state " + std::to_string(s) + " does not fit the data";
            return std::nullopt;
        }
        for (int64_t a = 0; a < arcCount; ++a) {
            image::SourceArc arc{};
            in.read(arc.ilabel);
            in.read(arc.olabel);
            in.read(arc.weight);
            in.read(arc.next);
            // Labels are bytes of UTF-8 text; anything else would make the output unreadable.
            if (arc.ilabel < 0 || arc.ilabel > 255 || arc.olabel < 0 || arc.olabel > 255) {
                error = "label out of range in state " + std::to_string(s);
                return std::nullopt;
            }
            // Checked against numStates rather than the states read so far, since arcs may point
            // forward.
            if (arc.next < 0 || arc.next >= numStates) {
                error = "arc to missing state in state " + std::to_string(s);
                return std::nullopt;
            }
            if (std::isnan(arc.weight) || arc.weight == -std::numeric_limits<float>::infinity()) {
                error = "bad arc weight in state " + std::to_string(s);
                return std::nullopt;
            }
            source.arcs.push_back(arc);
        }
    }
    source.arcBegin.push_back(static_cast<uint32_t>(source.arcs.size()));
    // Leftover bytes mean the counts and the data disagree.
    if (in.remaining() != 0) {
        error = "bytes follow the last state";
        return std::nullopt;
    }
    try {
        // Only TooLarge is turned into an error here; the labels, next states, weights and start
        // state that build refuses with invalid_argument were already checked above.
        return Grammar::fromImage(image::build(source), error);
    } catch (const image::TooLarge& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace detail

Grammar load_gz(const unsigned char* data, std::size_t size) {
    std::vector<unsigned char> inflated;
    std::string error;
    // stop aborts, so load_gz returns only a grammar that parsed.
    if (!detail::inflateArchive(data, size, inflated, error)) stop("bundled grammar is valid gzip", error);
    auto grammar = detail::parseFstBinary(inflated.data(), inflated.size(), error);
    if (!grammar) stop("bundled grammar is valid OpenFST binary", error);
    // The inflated bytes are no longer needed; clearing and shrink_to_fit ask for their memory
    // back before the grammar is returned.
    inflated.clear();
    inflated.shrink_to_fit();
    return std::move(*grammar);
}

}  // namespace textnorm::fst
