#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::test {

// The ZIP archive `bytes` with every stored entry whose name `chosen` accepts changed in place by
// `change` (which keeps its size), and every CRC-32 that covers it made right again, so that only the
// entries' content tells of the damage. A test that chose no entry fails.
inline std::string withStoredEntriesChanged(std::string bytes,
                                            const std::function<bool(std::string_view)>& chosen,
                                            const std::function<void(std::string&)>& change) {
    const auto u16 = [&](std::size_t at) {
        return std::size_t(uint8_t(bytes[at])) | std::size_t(uint8_t(bytes[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    const auto set32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
    };
    std::size_t changed = 0;
    // The central directory has the sizes; the local header may leave them to a data descriptor.
    for (std::size_t central = 0;
         (central = bytes.find(std::string("PK\x01\x02", 4), central)) != std::string::npos; ++central) {
        const std::string name = bytes.substr(central + 46, u16(central + 28));
        if (!chosen(name)) continue;
        EXPECT_EQ(u16(central + 10), 0u) << name << " is not stored";
        const std::size_t local = u32(central + 42);
        const std::size_t start = local + 30 + u16(local + 26) + u16(local + 28);
        const std::size_t size = u32(central + 20);
        std::string data = bytes.substr(start, size);
        change(data);
        EXPECT_EQ(data.size(), size);
        bytes.replace(start, size, data);
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(size)));
        set32(central + 16, crc);
        if ((u16(local + 6) & 8) == 0) {
            set32(local + 14, crc);
        } else {
            set32(start + size + (bytes.compare(start + size, 4, std::string("PK\x07\x08", 4)) == 0 ? 4 : 0),
                  crc);
        }
        ++changed;
    }
    EXPECT_GT(changed, 0u) << "no entry was chosen";
    return bytes;
}

struct ZipEntry {
    std::string name;
    std::string data;  // inflated
    bool deflate = false;
};

// The entries of an archive a ZIP writer made, inflated, in the order of its central directory.
inline std::vector<ZipEntry> zipEntries(const std::string& bytes) {
    const auto u16 = [&](std::size_t at) {
        return std::size_t(std::uint8_t(bytes[at])) | std::size_t(std::uint8_t(bytes[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    std::vector<ZipEntry> entries;
    if (end == std::string::npos) return entries;
    for (std::size_t central = u32(end + 16), i = 0; i < u16(end + 10); ++i) {
        ZipEntry entry;
        entry.name = bytes.substr(central + 46, u16(central + 28));
        const std::size_t local = u32(central + 42);
        const std::string stored =
            bytes.substr(local + 30 + u16(local + 26) + u16(local + 28), u32(central + 20));
        entry.deflate = u16(central + 10) == 8;
        entry.data = stored;
        if (entry.deflate) {
            entry.data.assign(u32(central + 24), '\0');
            z_stream stream{};
            inflateInit2(&stream, -MAX_WBITS);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
            stream.avail_in = static_cast<uInt>(stored.size());
            stream.next_out = reinterpret_cast<Bytef*>(entry.data.data());
            stream.avail_out = static_cast<uInt>(entry.data.size());
            EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END) << entry.name;
            inflateEnd(&stream);
        }
        entries.push_back(std::move(entry));
        central += 46 + u16(central + 28) + u16(central + 30) + u16(central + 32);
    }
    return entries;
}

// The entry named `name` (of ZipEntry or any type with a `name`); a test that names none fails.
template <class Entry>
Entry& entryNamed(std::vector<Entry>& entries, const std::string& name) {
    for (auto& entry : entries) {
        if (entry.name == name) return entry;
    }
    ADD_FAILURE() << "no entry " << name;
    return entries.front();
}

// `text` with the first `from` in it replaced by `to`; a test whose `from` is not there fails.
inline void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << "the committed model changed";
    text.replace(at, from.size(), to);
}

// A ZIP archive of `entries` as a writer makes one, each stored or deflated as it says.
inline std::string zipArchive(const std::vector<ZipEntry>& entries) {
    std::string out;
    std::string directory;
    // Little-endian fields, each a (width in bytes, value) pair.
    const auto put = [](std::string& to, std::initializer_list<std::pair<int, std::uint64_t>> fields) {
        for (const auto& [width, value] : fields) {
            for (int i = 0; i < width; ++i) to += static_cast<char>(value >> (8 * i) & 0xFF);
        }
    };
    for (const auto& entry : entries) {
        std::string stored = entry.data;
        if (entry.deflate) {
            z_stream stream{};
            deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            stored.assign(deflateBound(&stream, static_cast<uLong>(entry.data.size())), '\0');
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entry.data.data()));
            stream.avail_in = static_cast<uInt>(entry.data.size());
            stream.next_out = reinterpret_cast<Bytef*>(stored.data());
            stream.avail_out = static_cast<uInt>(stored.size());
            deflate(&stream, Z_FINISH);
            stored.resize(stream.total_out);
            deflateEnd(&stream);
        }
        const auto crc = static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        const std::size_t offset = out.size();
        const std::uint64_t method = entry.deflate ? 8 : 0;
        for (std::string* record : {&out, &directory}) {
            const bool central = record == &directory;
            put(*record, {{4, central ? 0x02014b50 : 0x04034b50}});
            if (central) put(*record, {{2, 20}});
            put(*record, {{2, 20},
                          {2, 0},
                          {2, method},
                          {4, 0},
                          {4, crc},
                          {4, stored.size()},
                          {4, entry.data.size()},
                          {2, entry.name.size()},
                          {2, 0}});
            if (central) put(*record, {{2, 0}, {2, 0}, {2, 0}, {4, 0}, {4, offset}});
            *record += entry.name;
        }
        out += stored;
    }
    const std::size_t directoryOffset = out.size();
    out += directory;
    put(out, {{4, 0x06054b50},
              {2, 0},
              {2, 0},
              {2, entries.size()},
              {2, entries.size()},
              {4, directory.size()},
              {4, directoryOffset},
              {2, 0}});
    return out;
}

}  // namespace quillet::test
