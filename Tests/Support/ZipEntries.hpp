#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

}  // namespace quillet::test
