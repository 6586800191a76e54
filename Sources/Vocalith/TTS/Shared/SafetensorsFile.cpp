/*
 * Reads safetensors data either from memory or from an open file descriptor, through one Source
 * interface. parseHeader checks the length word, the JSON header and every entry's span against
 * the file's size before any tensor is touched. open gives it only the first 8 + header-length
 * bytes plus the size from fstat, while fromBytes gives it the whole buffer. Typed reads look an
 * entry up by name and check its dtype and alignment. They then call read, which checks the span
 * again and copies from the source at dataStart plus the entry's begin.
 */
#include "Vocalith/TTS/Shared/SafetensorsFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vocalith {

// Typed reads copy the stored little-endian bytes straight into float, _Float16 and int32_t
// storage, and the length word is read by memcpy, so both need a little-endian host.
static_assert(std::endian::native == std::endian::little, "tensor bytes are copied as they are stored");

namespace {

using Kind = SafetensorsError::Kind;
using json = nlohmann::json;
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();

// A JSON number as an integer under the rules, or nothing when the rules refuse it.
std::optional<int64_t> integerOf(const json& value, SafetensorsFile::Rules rules) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(int64Max)) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (!value.is_number_float()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    const double whole = std::trunc(number);
    if (rules == SafetensorsFile::Rules::strict && whole != number) return std::nullopt;
    // 2^63 itself does not fit; every double below it does.
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(whole);
}

}  // namespace

SafetensorsFile::Header SafetensorsFile::parseHeader(std::span<const uint8_t> file, std::string_view fileName, Rules rules,
                                                     std::optional<int64_t> fileSize) {
    // With fileSize given, size is the real file's length and file may be only its head; otherwise
    // the span is the whole file.
    const auto size = static_cast<uint64_t>(fileSize.value_or(static_cast<int64_t>(file.size())));
    SafetensorsError::Details details;
    details.file = std::string(fileName);
    details.fileSize = static_cast<int64_t>(size);
    const auto fail = [&](Kind kind) { throw SafetensorsError(kind, details); };

    // Both are checked because a short span cannot supply 8 bytes to copy, even when the stated
    // size is larger.
    if (size < 8 || file.size() < 8) fail(Kind::truncatedHeader);
    uint64_t headerLength = 0;
    std::memcpy(&headerLength, file.data(), 8);
    details.headerLength = headerLength;
    // This is checked before the size comparison so that 8 + headerLength later fits in int64_t;
    // size - 8 cannot wrap because size is at least 8 here.
    if (headerLength > static_cast<uint64_t>(int64Max)) fail(Kind::headerLengthTooLarge);
    if (headerLength > size - 8) fail(Kind::headerOverflow);
    // A caller that holds less than the header cannot have its header read.
    if (headerLength > file.size() - 8) fail(Kind::headerOverflow);

    const auto* headerBegin = reinterpret_cast<const char*>(file.data() + 8);
    json header;
    try {
        // Only the header's bytes are parsed; a parse error is rethrown as headerNotJson, carrying
        // the JSON reader's own message.
        header = json::parse(headerBegin, headerBegin + headerLength);
    } catch (const json::exception& error) {
        details.jsonError = error.what();
        fail(Kind::headerNotJson);
    }
    if (!header.is_object()) fail(Kind::headerNotObject);

    Header result;
    // Offsets in the header are relative to the data section: with a 100-byte header in a
    // 1108-byte file, dataStart is 108 and dataSize is 1000.
    result.dataStart = 8 + static_cast<int64_t>(headerLength);
    const int64_t dataSize = static_cast<int64_t>(size) - result.dataStart;
    for (const auto& [name, value] : header.items()) {
        // The metadata key is skipped whatever its value, under both rules.
        if (name == "__metadata__") continue;
        details.tensor = name;
        if (!value.is_object()) {
            if (rules == Rules::lenient) continue;
            fail(Kind::malformedEntry);
        }
        const auto dtype = value.find("dtype");
        const auto shape = value.find("shape");
        const auto offsets = value.find("data_offsets");
        // An entry needs a string dtype, an array shape and a two-element data_offsets array; any
        // other keys in it are ignored.
        if (value.empty() || dtype == value.end() || !dtype->is_string() || shape == value.end() || !shape->is_array() ||
            offsets == value.end() || !offsets->is_array() || offsets->size() != 2) {
            fail(Kind::malformedEntry);
        }

        Entry entry;
        entry.dtype = dtype->get<std::string>();
        entry.shape.reserve(shape->size());
        // Shape and dtype are not compared with the span here; the typed reads check the byte
        // count against the element size later.
        for (const json& dimension : *shape) {
            const auto number = integerOf(dimension, rules);
            if (!number || (rules == Rules::strict && *number < 0)) fail(Kind::badShape);
            entry.shape.push_back(*number);
        }
        const auto begin = integerOf((*offsets)[0], rules);
        const auto end = integerOf((*offsets)[1], rules);
        // A negative end is not tested here; since begin is at least 0, it fails as negativeSpan
        // below.
        if (!begin || !end || *begin < 0) fail(Kind::badOffsets);
        details.begin = *begin;
        details.end = *end;
        if (*end < *begin) fail(Kind::negativeSpan);
        if (*end > dataSize) {
            // details.end is reported as a file offset: with dataStart 108, dataSize 1000 and end
            // 1200 it is 1308, and it saturates at int64Max where the sum would overflow.
            details.end = *end > int64Max - result.dataStart ? int64Max : result.dataStart + *end;
            fail(Kind::overflowsFile);
        }
        entry.begin = *begin;
        entry.end = *end;
        result.entries.insert_or_assign(name, std::move(entry));
    }
    return result;
}

// Where the bytes come from: memory handed over, or an open file read at given offsets.
class SafetensorsFile::Source {
public:
    virtual ~Source() = default;
    // Callers pass an absolute file offset, dataStart plus an entry's begin, after checkSpan has
    // bounded the span; the sources themselves do no bounds check.
    virtual void read(int64_t offset, void* out, size_t count) const = 0;
};

namespace {

class MemorySource final : public SafetensorsFile::Source {
public:
    explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    void read(int64_t offset, void* out, size_t count) const override {
        // Zero counts skip memcpy, since an empty vector's data() may be null.
        if (count > 0) std::memcpy(out, bytes_.data() + offset, count);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

class FileSource final : public SafetensorsFile::Source {
public:
    FileSource(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    // The source owns the descriptor from construction; because copying is deleted, it is closed
    // exactly once, when the last SafetensorsFile sharing it goes away.
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    void read(int64_t offset, void* out, size_t count) const override {
        auto* target = static_cast<uint8_t*>(out);
        size_t done = 0;
        while (done < count) {
            // pread takes its own offset and leaves the descriptor's position alone, so several
            // threads can read through one shared source; a short read continues from where it
            // stopped.
            const ssize_t got = ::pread(fd_, target + done, count - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // End of file before the span's end: the file was cut after its header was checked.
                const int error = got < 0 ? errno : EIO;
                throw std::filesystem::filesystem_error("cannot read tensor file", path_, std::error_code(error, std::generic_category()));
            }
            done += static_cast<size_t>(got);
        }
    }

private:
    int fd_;
    std::filesystem::path path_;
};

}  // namespace

SafetensorsFile::SafetensorsFile(std::shared_ptr<const Source> source, int64_t fileSize, Header header)
    : source_(std::move(source)), fileSize_(fileSize), dataStart_(header.dataStart), entries_(std::move(header.entries)) {}

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& path) {
    // errno is captured when failure runs, so each call must directly follow the system call whose
    // errno it reports, or the errno set just before it.
    const auto failure = [&](const char* what) {
        throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
    };
    // Without O_NONBLOCK, opening a FIFO put where the file should be waits for a writer forever; it
    // changes nothing for a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) failure("cannot open tensor file");
    // The descriptor is wrapped right away so that it is closed if fstat, the type check or the
    // header parse throws.
    auto source = std::make_shared<FileSource>(fd, path);
    struct stat info {};
    if (::fstat(fd, &info) != 0) failure("cannot read tensor file");
    // A directory, FIFO or device is refused with EINVAL rather than read.
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        failure("not a regular file");
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    // The header parse sees the length word, the header and the file's size; the data section stays on disk.
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(size, 8)));
    source->read(0, head.data(), head.size());
    uint64_t headerLength = 0;
    if (head.size() == 8) std::memcpy(&headerLength, head.data(), 8);
    // When the length word is too large for the file, nothing more is read; parseHeader, given the
    // real size, then reports headerLengthTooLarge or headerOverflow from those 8 bytes alone.
    if (head.size() == 8 && headerLength <= size - 8) {
        head.resize(8 + static_cast<size_t>(headerLength));
        source->read(8, head.data() + 8, static_cast<size_t>(headerLength));
    }
    // Error details get the file name without its directories.
    Header header = parseHeader(head, path.filename().string(), Rules::strict, static_cast<int64_t>(size));
    return SafetensorsFile(std::move(source), static_cast<int64_t>(size), std::move(header));
}

// The whole buffer serves as both the file and its size, judged under the caller's rules.
SafetensorsFile SafetensorsFile::fromBytes(std::vector<uint8_t> bytes, std::string fileName, Rules rules) {
    auto source = std::make_shared<MemorySource>(std::move(bytes));
    Header header = parseHeader(source->bytes(), fileName, rules);
    const auto size = static_cast<int64_t>(source->bytes().size());
    return SafetensorsFile(std::move(source), size, std::move(header));
}

const SafetensorsFile::Entry& SafetensorsFile::entry(std::string_view name) const {
    // The map is keyed by std::string, so the view is copied for the lookup.
    const auto found = entries_.find(std::string(name));
    if (found == entries_.end()) {
        SafetensorsError::Details details;
        details.tensor = std::string(name);
        // The error carries only the tensor's name; the file field stays empty.
        throw SafetensorsError(Kind::missingTensor, details);
    }
    return found->second;
}

// The bound fileSize_ - dataStart_ is the same data-section length that parseHeader checks
// against.
void SafetensorsFile::checkSpan(const Entry& entry) const {
    // Entries of this file are checked when the header is parsed; an entry a caller made or took from
    // another file is not.
    if (entry.begin < 0 || entry.end < entry.begin || entry.end > fileSize_ - dataStart_) {
        throw std::out_of_range("tensor span " + std::to_string(entry.begin) + "..<" + std::to_string(entry.end) +
                                " lies outside the data section");
    }
}

void SafetensorsFile::read(const Entry& entry, void* out) const {
    checkSpan(entry);
    // Exactly byteCount bytes are copied, so out must have room for them.
    source_->read(dataStart_ + entry.begin, out, static_cast<size_t>(entry.byteCount()));
}

SafetensorsFile::Values<uint8_t> SafetensorsFile::bytes(const Entry& entry) const {
    // Before the storage is sized from the span.
    checkSpan(entry);
    // Without the check first, an end below begin would give a negative count, which turns into a
    // huge size_t.
    Values<uint8_t> out(static_cast<size_t>(entry.byteCount()));
    read(entry, out.data());
    return out;
}

namespace {
// The file name is not set, so these errors name only the tensor.
SafetensorsError readError(Kind kind, std::string_view name, const SafetensorsFile::Entry& entry, int elementSize) {
    SafetensorsError::Details details;
    details.tensor = std::string(name);
    details.dtype = entry.dtype;
    details.byteCount = entry.byteCount();
    details.elementSize = elementSize;
    return SafetensorsError(kind, details);
}
}  // namespace

SafetensorsFile::Values<float> SafetensorsFile::floatValues(std::string_view name) const {
    const Entry& found = entry(name);
    // Any dtype other than F32 is first tested as 2-byte elements, so an odd-sized entry of some
    // other dtype reports misaligned before unsupportedDtype.
    const int elementSize = found.dtype == "F32" ? 4 : 2;
    if (found.byteCount() % elementSize != 0) throw readError(Kind::misaligned, name, found, elementSize);
    // Example: an F16 entry of 6 bytes gives 3 values, read as halves and then widened; an F32
    // entry of 12 bytes gives 3 floats, read in place.
    const size_t count = static_cast<size_t>(found.byteCount()) / static_cast<size_t>(elementSize);
    if (found.dtype == "F32") {
        Values<float> values(count);
        read(found, values.data());
        return values;
    }
    if (found.dtype != "F16") throw readError(Kind::unsupportedDtype, name, found, elementSize);
    Values<_Float16> halves(count);
    read(found, halves.data());
    // Each _Float16 converts to float without rounding, since every half-precision value is
    // representable in single precision.
    return Values<float>(halves.begin(), halves.end());
}

SafetensorsFile::Values<int32_t> SafetensorsFile::int32Values(std::string_view name) const {
    const Entry& found = entry(name);
    // Here the dtype is checked first, so a wrong dtype always reports unexpectedDtype, unlike
    // floatValues.
    if (found.dtype != "I32") throw readError(Kind::unexpectedDtype, name, found, 4);
    if (found.byteCount() % 4 != 0) throw readError(Kind::misaligned, name, found, 4);
    Values<int32_t> values(static_cast<size_t>(found.byteCount()) / 4);
    read(found, values.data());
    return values;
}

}  // namespace vocalith
