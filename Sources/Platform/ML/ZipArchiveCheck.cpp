#include "Platform/ML/ZipArchiveCheck.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <thread>
#include <vector>

#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/PickleCheck.hpp"
#include "Platform/ML/SourceCheck.hpp"

namespace platform::ml::detail {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint64_t kMaxDirectoryBytes = 64u << 20;
// Reads go through small buffers: on a cold start, memory touched for the first time costs more than
// the reads and checksums, and a buffer this size stays in cache.
constexpr std::size_t kChunk = 128u << 10;
constexpr std::uint64_t kSegment = 8u << 20;
constexpr std::size_t kMaxWorkers = 4;

std::uint16_t u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t u32(const unsigned char* p) {
    return u16(p) | static_cast<std::uint32_t>(u16(p + 2)) << 16;
}
std::uint64_t u64(const unsigned char* p) {
    return u32(p) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

class ArchiveFile {
  public:
    explicit ArchiveFile(const std::filesystem::path& path) : path_(path) {
        // A file swapped for a pipe after the caller's check must not block the load.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat info {};
        if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) fail();
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
    ~ArchiveFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    std::uint64_t size() const { return size_; }

    // Reads exactly `count` bytes at `offset`; false when the file ends first (it shrank while read).
    bool read(std::uint64_t offset, void* buffer, std::size_t count) const {
        auto* out = static_cast<unsigned char*>(buffer);
        while (count > 0) {
            const ssize_t got = ::pread(fd_, out, count, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail();
            if (got == 0) return false;
            out += got;
            offset += static_cast<std::uint64_t>(got);
            count -= static_cast<std::size_t>(got);
        }
        return true;
    }

  private:
    [[noreturn]] void fail() const {
        throw ModelError(ModelError::Kind::io, "cannot read " + path_.string() + ": " + std::strerror(errno));
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct Entry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;     // of the local header
    std::uint64_t dataStart = 0;  // of the data, once the local header was read
    std::size_t index = 0;        // in the central directory
};

// A pickle larger than this is no model's (their pickles hold names, shapes and source ranges).
constexpr std::uint64_t kMaxPickleBytes = 64u << 20;
// A model's code is tens of kilobytes; LibTorch took 27 s and 1.3 GB to compile 4 MB of it.
constexpr std::uint64_t kMaxCodeBytes = 512u << 10;
// What loading may allocate beyond the archive's own size: values built from its pickles, its code and
// its records read into memory, as PickleCheck estimates them.
constexpr std::uint64_t kAllocationAllowance = 64u << 20;
// LibTorch reads the version record whole before anything else; a version is a few digits.
constexpr std::uint64_t kMaxVersionBytes = 32;

using Fault = std::optional<std::string>;

Fault entryFault(const Entry& entry, const std::string& what) {
    return "entry '" + entry.name + "' " + what;
}

// Fills in the 64-bit values that the 32-bit fields of a central record leave saturated.
Fault readZip64Extra(const unsigned char* extra, std::size_t length, Entry& entry, bool wideSize,
                     bool wideCompressed, bool wideOffset) {
    std::size_t at = 0;
    while (at + 4 <= length) {
        const std::uint16_t id = u16(extra + at);
        const std::uint16_t blockLength = u16(extra + at + 2);
        if (at + 4 + blockLength > length) break;
        if (id == 1) {
            std::size_t field = at + 4;
            const std::size_t end = field + blockLength;
            for (auto [wide, value] :
                 {std::pair{wideSize, &entry.size}, std::pair{wideCompressed, &entry.compressed},
                  std::pair{wideOffset, &entry.offset}}) {
                if (!wide) continue;
                if (field + 8 > end) return entryFault(entry, "has a short ZIP64 extra field");
                *value = u64(extra + field);
                field += 8;
            }
            return std::nullopt;
        }
        at += 4 + blockLength;
    }
    if (wideSize || wideCompressed || wideOffset) return entryFault(entry, "lacks its ZIP64 extra field");
    return std::nullopt;
}

// A piece of a stored entry's data, checksummed on its own and combined in order afterwards.
struct Segment {
    std::size_t entry;
    std::uint64_t offset;
    std::uint64_t length;
    uLong crc = 0;
    bool complete = false;
};

// Large weights dominate a program, so their checksums are spread over a few threads: zlib's CRC-32 runs
// at a few GB/s a core, about as fast as LibTorch reads them.
void checksumSegments(const ArchiveFile& file, std::vector<Segment>& segments) {
    if (segments.empty()) return;
    const std::size_t workers = std::min<std::size_t>(
        {kMaxWorkers, std::max(1u, std::thread::hardware_concurrency()), segments.size()});
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failures(workers);
    const auto work = [&](std::size_t worker) {
        try {
            std::vector<unsigned char> buffer(kChunk);
            for (std::size_t i = next++; i < segments.size(); i = next++) {
                Segment& segment = segments[i];
                uLong crc = crc32_z(0, Z_NULL, 0);
                std::uint64_t done = 0;
                while (done < segment.length) {
                    const auto count = static_cast<std::size_t>(
                        std::min<std::uint64_t>(buffer.size(), segment.length - done));
                    if (!file.read(segment.offset + done, buffer.data(), count)) break;
                    crc = crc32_z(crc, buffer.data(), count);
                    done += count;
                }
                segment.crc = crc;
                segment.complete = done == segment.length;
            }
        } catch (...) {
            failures[worker] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t worker = 1; worker < workers; ++worker) threads.emplace_back(work, worker);
        work(0);
    }
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

Fault checkDeflated(const ArchiveFile& file, const Entry& entry, std::uint64_t dataStart,
                    std::vector<unsigned char>& buffer) {
    // Sized for the entry: most deflated entries are small files of code.
    buffer.resize(
        std::max(buffer.size(), static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, entry.compressed))));
    std::vector<unsigned char> output(
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk / 4, entry.size) + 1));
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return entryFault(entry, "cannot be inflated");
    uLong crc = crc32_z(0, Z_NULL, 0);
    std::uint64_t read = 0;
    std::uint64_t produced = 0;
    Fault fault;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (stream.avail_in == 0 && read < entry.compressed) {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), entry.compressed - read));
            if (!file.read(dataStart + read, buffer.data(), count)) {
                fault = entryFault(entry, "ends early");
                break;
            }
            stream.next_in = buffer.data();
            stream.avail_in = static_cast<uInt>(count);
            read += count;
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t made = output.size() - stream.avail_out;
        crc = crc32_z(crc, output.data(), made);
        produced += made;
        if (produced > entry.size) {
            fault = entryFault(entry, "inflates to more than its recorded size");
            break;
        }
        // Z_BUF_ERROR: no progress was possible, which with all input given means a stream cut short.
        if ((status != Z_OK && status != Z_STREAM_END) ||
            (status == Z_OK && made == 0 && stream.avail_in == 0 && read == entry.compressed)) {
            fault = entryFault(entry, "does not inflate");
            break;
        }
    }
    inflateEnd(&stream);
    if (fault) return fault;
    if (stream.avail_in != 0 || read != entry.compressed)
        return entryFault(entry, "has data after its deflate stream");
    if (produced != entry.size) return entryFault(entry, "inflates to less than its recorded size");
    if (crc != entry.crc) return entryFault(entry, "fails its CRC-32 check");
    return std::nullopt;
}

// The whole data of an entry whose records were checked, inflated when it is deflated.
std::optional<std::string> entryData(const ArchiveFile& file, const Entry& entry) {
    std::string data(static_cast<std::size_t>(entry.size), '\0');
    if (entry.method == 0) {
        if (!file.read(entry.dataStart, data.data(), data.size())) return std::nullopt;
        return data;
    }
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
    std::vector<unsigned char> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, entry.compressed)));
    std::uint64_t read = 0;
    stream.next_out = reinterpret_cast<Bytef*>(data.data());
    stream.avail_out = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status == Z_OK) {
        if (stream.avail_in == 0) {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), entry.compressed - read));
            if (count == 0 || !file.read(entry.dataStart + read, buffer.data(), count)) break;
            stream.next_in = buffer.data();
            stream.avail_in = static_cast<uInt>(count);
            read += count;
        }
        status = inflate(&stream, Z_NO_FLUSH);
    }
    const bool whole = status == Z_STREAM_END && stream.avail_out == 0;
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return data;
}

// Digits, with white space around them.
bool isVersion(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] < '0' || text[first] > '9') return false;
    const auto end = text.find_first_not_of("0123456789", first);
    return end == std::string_view::npos || text.find_first_not_of(" \t\r\n", end) == std::string_view::npos;
}

// LibTorch finds entries by name ignoring ASCII case.
std::string foldedCase(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// Every entry LibTorch may read, under whatever casing it is stored: each pickle walked (see PickleCheck),
// each source file bounded (see SourceCheck), and what all of them make LibTorch allocate held to the
// archive's size plus an allowance.
Fault contentsFault(const ArchiveFile& file, const std::vector<Entry>& entries) {
    std::map<std::string, const Entry*> byName;
    for (const auto& entry : entries) {
        const auto [place, added] = byName.emplace(foldedCase(entry.name), &entry);
        if (!added) {
            return "entries '" + place->second->name + "' and '" + entry.name +
                   "' have one name to LibTorch, which ignores case";
        }
    }
    // LibTorch reads the program in the folder of the directory's first entry.
    const Entry& first = *std::min_element(entries.begin(), entries.end(),
                                           [](const Entry& a, const Entry& b) { return a.index < b.index; });
    const auto slash = first.name.find('/');
    if (slash == std::string::npos) return entryFault(first, "lies in no folder");
    const std::string folder = foldedCase(first.name.substr(0, slash + 1));
    if (byName.count(folder + "model.json")) {
        return "entry '" + byName[folder + "model.json"]->name +
               "' is of an old format this loader does not read";
    }

    std::uint64_t allocation = 0;
    const std::uint64_t allocationLimit = file.size() + kAllocationAllowance;
    // LibTorch reads "<folder>.data/version" when there is one, else "<folder>version"; both are refused
    // unless they hold a version, so that neither can be a gigabyte of anything.
    for (const std::string& version : {folder + ".data/version", folder + "version"}) {
        const auto found = byName.find(version);
        if (found == byName.end()) continue;
        const Entry& entry = *found->second;
        if (entry.size > kMaxVersionBytes) return entryFault(entry, "is longer than a version");
        const auto bytes = entryData(file, entry);
        if (!bytes) return entryFault(entry, "cannot be read back");
        if (!isVersion(*bytes)) return entryFault(entry, "holds no version");
        allocation += entry.size;
    }
    std::uint64_t codeBytes = 0;
    TorchScriptSourceCheck sources;
    for (const auto& [folded, entry] : byName) {
        const std::string_view name = folded;
        const bool data = name.ends_with(".pkl");
        const bool debug = name.ends_with(".debug_pkl");
        const bool code = name.ends_with(".py");
        if (!data && !debug && !code) continue;
        if (code && (codeBytes += entry->size) > kMaxCodeBytes) {
            return "the code files hold more than " + std::to_string(kMaxCodeBytes) + " bytes";
        }
        if (entry->size > kMaxPickleBytes) return entryFault(*entry, "is too large");
        // LibTorch reads each of them whole.
        allocation += entry->size;
        if (allocation > allocationLimit) break;
        const auto bytes = entryData(file, *entry);
        if (!bytes) return entryFault(*entry, "cannot be read back");
        if (code) {
            if (auto fault = sources.add(entry->name, *bytes)) return entryFault(*entry, *fault);
            continue;
        }
        // "model/data.pkl" keeps its tensors' storages in "model/data/<key>".
        const std::string records = data ? std::string(name.substr(0, name.size() - 4)) + "/" : std::string();
        const auto recordSize = [&](const std::string& key) -> std::optional<std::uint64_t> {
            if (records.empty()) return std::nullopt;
            const auto found = byName.find(records + foldedCase(key));
            if (found == byName.end()) return std::nullopt;
            return found->second->size;
        };
        if (auto fault =
                pickleFault(*bytes, recordSize, allocation, allocationLimit, /*finiteFloats=*/data)) {
            return entryFault(*entry, *fault);
        }
    }
    if (allocation > allocationLimit) {
        return "loading it would allocate more than " + std::to_string(allocationLimit >> 20) + " MB";
    }
    return sources.finish();
}

}  // namespace

std::optional<std::string> zipArchiveFault(const std::filesystem::path& path) {
    const ArchiveFile file(path);
    const std::uint64_t size = file.size();

    // The end record, with its comment reaching exactly to the end of the file. LibTorch's reader takes the
    // last signature it finds for the record, so that one must be it: an earlier one would let a comment
    // hide a second archive that LibTorch reads and this check never sees.
    const auto tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndRecordSize + 0xFFFF));
    std::vector<unsigned char> tail(tailSize);
    if (!file.read(size - tailSize, tail.data(), tailSize)) return "the file shrank while it was read";
    std::optional<std::size_t> found;
    for (std::size_t at = tailSize >= kEndRecordSize ? tailSize - kEndRecordSize + 1 : 0; at-- > 0;) {
        if (u32(&tail[at]) == kEndRecord) {
            if (at + kEndRecordSize + u16(&tail[at + 20]) == tailSize) found = at;
            break;
        }
    }
    if (!found) return std::string("no end of central directory record ends the file");
    const unsigned char* end = &tail[*found];
    const std::uint64_t endOffset = size - tailSize + *found;
    if (u16(end + 4) != 0 || u16(end + 6) != 0 || u16(end + 8) != u16(end + 10)) {
        return std::string("the central directory spans several disks");
    }
    std::uint64_t entryCount = u16(end + 10);
    std::uint64_t directorySize = u32(end + 12);
    std::uint64_t directoryOffset = u32(end + 16);
    std::uint64_t directoryLimit = endOffset;

    unsigned char locator[kLocatorSize];
    if (endOffset >= kLocatorSize && file.read(endOffset - kLocatorSize, locator, kLocatorSize) &&
        u32(locator) == kZip64Locator) {
        const std::uint64_t recordOffset = u64(locator + 8);
        unsigned char record[kZip64EndRecordSize];
        if (u32(locator + 4) != 0 || u32(locator + 16) != 1 || recordOffset > endOffset - kLocatorSize ||
            endOffset - kLocatorSize - recordOffset < kZip64EndRecordSize ||
            !file.read(recordOffset, record, kZip64EndRecordSize) || u32(record) != kZip64EndRecord ||
            u64(record + 4) > endOffset - kLocatorSize - recordOffset - 12) {
            return std::string("the ZIP64 end of central directory record is damaged");
        }
        if (u32(record + 16) != 0 || u32(record + 20) != 0 || u64(record + 24) != u64(record + 32)) {
            return std::string("the central directory spans several disks");
        }
        const auto agrees = [](std::uint64_t narrow, std::uint64_t saturated, std::uint64_t wide) {
            return narrow == saturated || narrow == wide;
        };
        if (!agrees(entryCount, 0xFFFF, u64(record + 32)) ||
            !agrees(directorySize, 0xFFFFFFFF, u64(record + 40)) ||
            !agrees(directoryOffset, 0xFFFFFFFF, u64(record + 48))) {
            return std::string("the central directory is described two different ways");
        }
        entryCount = u64(record + 32);
        directorySize = u64(record + 40);
        directoryOffset = u64(record + 48);
        directoryLimit = recordOffset;
    } else if (entryCount == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        return std::string("the ZIP64 end of central directory record is missing");
    }
    if (directoryOffset > directoryLimit || directorySize > directoryLimit - directoryOffset) {
        return std::string("the central directory lies outside the archive");
    }
    if (directorySize > kMaxDirectoryBytes) return std::string("the central directory is too large");
    if (entryCount == 0) return std::string("the archive has no entries");
    if (entryCount > directorySize / kCentralHeaderSize) {
        return std::string("the central directory counts more entries than it holds");
    }

    std::vector<unsigned char> directory(static_cast<std::size_t>(directorySize));
    if (!file.read(directoryOffset, directory.data(), directory.size()))
        return "the file shrank while it was read";
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(entryCount));
    const std::uint64_t inflatedLimit = size + kAllocationAllowance;
    std::uint64_t inflated = 0;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < entryCount; ++i) {
        if (directory.size() - at < kCentralHeaderSize || u32(&directory[at]) != kCentralHeader) {
            return "central directory record " + std::to_string(i) + " is damaged";
        }
        const unsigned char* record = &directory[at];
        const std::size_t nameLength = u16(record + 28);
        const std::size_t extraLength = u16(record + 30);
        const std::size_t recordLength = kCentralHeaderSize + nameLength + extraLength + u16(record + 32);
        if (directory.size() - at < recordLength)
            return "central directory record " + std::to_string(i) + " is damaged";
        Entry entry;
        entry.index = static_cast<std::size_t>(i);
        entry.name.assign(reinterpret_cast<const char*>(record + kCentralHeaderSize), nameLength);
        const std::uint16_t flags = u16(record + 8);
        entry.method = u16(record + 10);
        entry.crc = u32(record + 16);
        entry.compressed = u32(record + 20);
        entry.size = u32(record + 24);
        entry.offset = u32(record + 42);
        if (auto fault = readZip64Extra(record + kCentralHeaderSize + nameLength, extraLength, entry,
                                        entry.size == 0xFFFFFFFF, entry.compressed == 0xFFFFFFFF,
                                        entry.offset == 0xFFFFFFFF)) {
            return fault;
        }
        if (u16(record + 34) != 0) return entryFault(entry, "lies on another disk");
        if (flags & 1) return entryFault(entry, "is encrypted");
        if (entry.method != 0 && entry.method != Z_DEFLATED) {
            return entryFault(entry, "uses compression method " + std::to_string(entry.method));
        }
        if (entry.method == 0 && entry.compressed != entry.size)
            return entryFault(entry, "is stored with two sizes");
        // Stored entries lie apart in the file; deflated ones could inflate to gigabytes that the checksums
        // below would spend seconds on, and that LibTorch would allocate for any it reads.
        if (entry.size > inflatedLimit - inflated) {
            return "its entries inflate to more than " + std::to_string(inflatedLimit >> 20) +
                   " MB, more than loading it may allocate";
        }
        inflated += entry.size;
        entries.push_back(std::move(entry));
        at += recordLength;
    }
    if (at != directory.size()) return std::string("the central directory holds more than its entries");

    // Each local header agrees with its central record, and the entries' data lie apart, before the
    // directory.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    std::vector<unsigned char> buffer;  // for deflated entries, which models rarely have
    std::vector<Segment> segments;
    std::uint64_t previousEnd = 0;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        Entry& entry = entries[index];
        unsigned char local[kLocalHeaderSize];
        if (entry.offset < previousEnd) return entryFault(entry, "overlaps another entry");
        if (entry.offset > directoryOffset || directoryOffset - entry.offset < kLocalHeaderSize ||
            !file.read(entry.offset, local, kLocalHeaderSize) || u32(local) != kLocalHeader) {
            return entryFault(entry, "has no local header where the central directory says");
        }
        const std::size_t nameLength = u16(local + 26);
        const std::uint64_t dataStart = entry.offset + kLocalHeaderSize + nameLength + u16(local + 28);
        entry.dataStart = dataStart;
        if (dataStart > directoryOffset || entry.compressed > directoryOffset - dataStart) {
            return entryFault(entry, "runs into the central directory");
        }
        std::string localName(nameLength, '\0');
        if (!file.read(entry.offset + kLocalHeaderSize, localName.data(), nameLength) ||
            localName != entry.name) {
            return entryFault(entry, "has another name in its local header");
        }
        if (u16(local + 8) != entry.method)
            return entryFault(entry, "has another method in its local header");
        previousEnd = dataStart + entry.compressed;
        if (entry.method == 0) {
            std::uint64_t done = 0;
            do {
                const std::uint64_t length = std::min(kSegment, entry.compressed - done);
                segments.push_back({index, dataStart + done, length});
                done += length;
            } while (done < entry.compressed);
        } else if (auto fault = checkDeflated(file, entry, dataStart, buffer)) {
            return fault;
        }
    }

    checksumSegments(file, segments);
    for (std::size_t i = 0; i < segments.size();) {
        const Entry& entry = entries[segments[i].entry];
        uLong crc = crc32_z(0, Z_NULL, 0);
        for (; i < segments.size() && &entries[segments[i].entry] == &entry; ++i) {
            if (!segments[i].complete) return entryFault(entry, "ends early");
            crc = crc32_combine(crc, segments[i].crc, static_cast<z_off_t>(segments[i].length));
        }
        if (crc != entry.crc) return entryFault(entry, "fails its CRC-32 check");
    }
    return contentsFault(file, entries);
}

}  // namespace platform::ml::detail
