/*
 * Checks SystemInfo on the Linux host running the tests. The one-line summary is matched by a
 * regular expression, byte counts are formatted in binary units, and the process's resident memory
 * is read before and after a large allocation. SystemInfoReporter::shared() must hand its one-time
 * claim to exactly one of many racing threads, and never again afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "Vocalith/Shared/SystemInfo.hpp"

using vocalith::SystemInfo;
using vocalith::SystemInfoReporter;

TEST(SystemInfo, SummaryDescribesThisHostInTheFixedOrder) {
    const std::string line = SystemInfo::summary();
    // The capture groups are the OS name, the architecture, two core counts and the memory unit.
    // Rosetta is pinned to false because the host is not a Mac.
    const std::regex shape(R"((\S+) .+, arch=(\S+), chip=.+, cores=(\d+)/(\d+), mem=[\d.]+ (KB|MB|GB|TB), rosetta=false)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    EXPECT_EQ(match[1], "Linux");
    EXPECT_EQ(match[2], SystemInfo::architectureName());
    // The first core count may not exceed the second, and must be at least 1.
    EXPECT_LE(std::stoi(match[3]), std::stoi(match[4]));
    EXPECT_GE(std::stoi(match[3]), 1);
    EXPECT_EQ(line.find("macOS"), std::string::npos);
    // On Linux neither Apple flag may be set.
    EXPECT_FALSE(SystemInfo::isAppleSilicon || SystemInfo::isIntelMac);
}

TEST(SystemInfo, ByteCountsUseBinaryUnits) {
    EXPECT_EQ(SystemInfo::formatByteCount(0), "0 bytes");
    EXPECT_EQ(SystemInfo::formatByteCount(1023), "1023 bytes");
    // 4096 = 4 × 1024, so the value prints as a whole number of KB with no decimals.
    EXPECT_EQ(SystemInfo::formatByteCount(4096), "4 KB");
    EXPECT_EQ(SystemInfo::formatByteCount(1536 * 1024), "1.5 MB");
    EXPECT_EQ(SystemInfo::formatByteCount(16ull << 30), "16 GB");
    // 24,570,000,000 / 2^30 ≈ 22.8826, shown with two decimals as "22.88 GB". Trailing zeros are
    // dropped, as "1.5 MB" and "16 GB" show.
    EXPECT_EQ(SystemInfo::formatByteCount(24'570'000'000ull), "22.88 GB");
}

TEST(SystemInfo, ResidentMemoryComesFromTheProcess) {
    const auto current = SystemInfo::currentResidentMemoryBytes();
    const auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(current && peak);
    EXPECT_GT(*current, 1u << 20);
    // Touch 64 MB: both figures grow.
    std::vector<char> block(64 << 20, 1);
    const auto after = SystemInfo::currentResidentMemoryBytes();
    // At least 48 of the 64 MB must appear, which leaves slack for pages the system has not
    // counted yet.
    EXPECT_GT(*after, *current + (48u << 20));
    EXPECT_GE(*SystemInfo::peakResidentMemoryBytes(), *after);
    // Reading the block after the measurements keeps it in use until they are taken.
    EXPECT_EQ(block[12345], 1);
}

TEST(SystemInfoReporter, OnlyTheFirstOfManyConcurrentCallersLogs) {
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    // claim() yields a bool, which adds 0 or 1 to the shared counter.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += SystemInfoReporter::shared().claim(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    // Once taken, the claim stays taken for any later caller.
    EXPECT_FALSE(SystemInfoReporter::shared().claim());
}
