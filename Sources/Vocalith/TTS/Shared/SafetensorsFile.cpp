#include "Vocalith/TTS/Shared/SafetensorsFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vocalith {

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

// Storage for a whole file. Large files get anonymous pages that the kernel may back with huge pages:
// filling half a gigabyte page by page costs more in faults than the copy itself.
std::shared_ptr<uint8_t[]> largeBuffer(size_t size) {
    constexpr size_t hugeEnough = size_t{8} << 20;
    if (size >= hugeEnough) {
        void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages != MAP_FAILED) {
            ::madvise(pages, size, MADV_HUGEPAGE);
            return std::shared_ptr<uint8_t[]>(static_cast<uint8_t*>(pages), [size](uint8_t* p) { ::munmap(p, size); });
        }
    }
    // Left uninitialised: the read fills every byte.
    return std::make_shared_for_overwrite<uint8_t[]>(size);
}

}  // namespace

SafetensorsFile::Header SafetensorsFile::parseHeader(std::span<const uint8_t> file, std::string_view fileName, Rules rules) {
    SafetensorsError::Details details;
    details.file = std::string(fileName);
    details.fileSize = static_cast<int64_t>(file.size());
    const auto fail = [&](Kind kind) { throw SafetensorsError(kind, details); };

    if (file.size() < 8) fail(Kind::truncatedHeader);
    uint64_t headerLength = 0;
    std::memcpy(&headerLength, file.data(), 8);
    details.headerLength = headerLength;
    if (headerLength > static_cast<uint64_t>(int64Max)) fail(Kind::headerLengthTooLarge);
    if (headerLength > file.size() - 8) fail(Kind::headerOverflow);

    const auto* headerBegin = reinterpret_cast<const char*>(file.data() + 8);
    json header;
    try {
        header = json::parse(headerBegin, headerBegin + headerLength);
    } catch (const json::exception& error) {
        details.jsonError = error.what();
        fail(Kind::headerNotJson);
    }
    if (!header.is_object()) fail(Kind::headerNotObject);

    Header result;
    result.dataStart = 8 + static_cast<int64_t>(headerLength);
    const int64_t dataSize = static_cast<int64_t>(file.size()) - result.dataStart;
    for (const auto& [name, value] : header.items()) {
        if (name == "__metadata__") continue;
        details.tensor = name;
        if (!value.is_object()) {
            if (rules == Rules::lenient) continue;
            fail(Kind::malformedEntry);
        }
        const auto dtype = value.find("dtype");
        const auto shape = value.find("shape");
        const auto offsets = value.find("data_offsets");
        if (value.empty() || dtype == value.end() || !dtype->is_string() || shape == value.end() || !shape->is_array() ||
            offsets == value.end() || !offsets->is_array() || offsets->size() != 2) {
            fail(Kind::malformedEntry);
        }

        Entry entry;
        entry.dtype = dtype->get<std::string>();
        entry.shape.reserve(shape->size());
        for (const json& dimension : *shape) {
            const auto number = integerOf(dimension, rules);
            if (!number || (rules == Rules::strict && *number < 0)) fail(Kind::badShape);
            entry.shape.push_back(*number);
        }
        const auto begin = integerOf((*offsets)[0], rules);
        const auto end = integerOf((*offsets)[1], rules);
        if (!begin || !end || *begin < 0) fail(Kind::badOffsets);
        details.begin = *begin;
        details.end = *end;
        if (*end < *begin) fail(Kind::negativeSpan);
        if (*end > dataSize) {
            details.end = *end > int64Max - result.dataStart ? int64Max : result.dataStart + *end;
            fail(Kind::overflowsFile);
        }
        entry.begin = *begin;
        entry.end = *end;
        result.entries.insert_or_assign(name, std::move(entry));
    }
    return result;
}

SafetensorsFile::SafetensorsFile(std::shared_ptr<const uint8_t[]> data, size_t size, Header header)
    : data_(std::move(data)), size_(size), dataStart_(header.dataStart), entries_(std::move(header.entries)) {}

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& path) {
    const auto failure = [&](const char* what) {
        throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) failure("cannot open tensor file");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) failure("cannot read tensor file");
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        failure("not a regular file");
    }
    const auto size = static_cast<size_t>(info.st_size);
    std::shared_ptr<uint8_t[]> buffer = largeBuffer(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, buffer.get() + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            failure("cannot read tensor file");
        }
        if (got == 0) {
            errno = EIO;
            failure("tensor file shrank while being read");
        }
        done += static_cast<size_t>(got);
    }
    Header header = parseHeader({buffer.get(), size}, path.filename().string(), Rules::strict);
    return SafetensorsFile(std::move(buffer), size, std::move(header));
}

SafetensorsFile SafetensorsFile::fromBytes(std::vector<uint8_t> bytes, std::string fileName, Rules rules) {
    Header header = parseHeader(bytes, fileName, rules);
    const size_t size = bytes.size();
    auto owned = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    std::shared_ptr<const uint8_t[]> data(owned, owned->data());
    return SafetensorsFile(std::move(data), size, std::move(header));
}

const SafetensorsFile::Entry& SafetensorsFile::entry(std::string_view name) const {
    const auto found = entries_.find(std::string(name));
    if (found == entries_.end()) {
        SafetensorsError::Details details;
        details.tensor = std::string(name);
        throw SafetensorsError(Kind::missingTensor, details);
    }
    return found->second;
}

std::span<const uint8_t> SafetensorsFile::bytes(const Entry& entry) const {
    return {data_.get() + dataStart_ + entry.begin, static_cast<size_t>(entry.byteCount())};
}

namespace {
SafetensorsError readError(Kind kind, std::string_view name, const SafetensorsFile::Entry& entry, int elementSize) {
    SafetensorsError::Details details;
    details.tensor = std::string(name);
    details.dtype = entry.dtype;
    details.byteCount = entry.byteCount();
    details.elementSize = elementSize;
    return SafetensorsError(kind, details);
}
}  // namespace

std::vector<float> SafetensorsFile::floatValues(std::string_view name) const {
    const Entry& found = entry(name);
    const int elementSize = found.dtype == "F32" ? 4 : 2;
    if (found.byteCount() % elementSize != 0) throw readError(Kind::misaligned, name, found, elementSize);
    const auto source = bytes(found);
    const size_t count = source.size() / static_cast<size_t>(elementSize);
    if (found.dtype == "F32") {
        std::vector<float> values(count);
        if (count > 0) std::memcpy(values.data(), source.data(), source.size());
        return values;
    }
    if (found.dtype != "F16") throw readError(Kind::unsupportedDtype, name, found, elementSize);
    std::vector<float> values(count);
    const uint8_t* in = source.data();
    for (size_t i = 0; i < count; ++i) {
        _Float16 half;
        std::memcpy(&half, in + 2 * i, 2);
        values[i] = static_cast<float>(half);
    }
    return values;
}

std::vector<int32_t> SafetensorsFile::int32Values(std::string_view name) const {
    const Entry& found = entry(name);
    if (found.dtype != "I32") throw readError(Kind::unexpectedDtype, name, found, 4);
    if (found.byteCount() % 4 != 0) throw readError(Kind::misaligned, name, found, 4);
    const auto source = bytes(found);
    std::vector<int32_t> values(source.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), source.data(), source.size());
    return values;
}

}  // namespace vocalith
