/*
 * Tests of SampleFile, a store of float samples that the engine keeps in the temporary folder
 * named by TMPDIR. The tests check that a file leaves no entry in that folder, that appends of any
 * size, including empty ones, join into one run, and that copySamples copies only samples that
 * exist. They also check that concurrent readers get the right values and that a failure to create
 * the file becomes a processing_failed EngineError.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <thread>

#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/SampleFile.hpp"
#include "Support/TempDir.hpp"

namespace quillet {
namespace {

TEST(SampleFile, LeavesNoNameInTheTemporaryFolder) {
    const std::filesystem::path tmp = std::getenv("TMPDIR");
    // Counts the entries of TMPDIR before the file exists; the count must be the same after
    // construction and an append.
    const auto before = std::distance(std::filesystem::directory_iterator(tmp), {});
    SampleFile file;
    file.append(std::vector<float>(10, 0.5f));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp), {}), before);
}

TEST(SampleFile, CopiesOnlyTheSamplesThatExist) {
    SampleFile file;
    std::vector<float> samples(100);
    std::iota(samples.begin(), samples.end(), 0.0f);
    // Samples 0 to 99 arrive in three appends, the middle one empty, so each value equals its
    // index and shows which indices a copy read.
    file.append(std::span(samples).first(60));
    file.append({});
    file.append(std::span(samples).subspan(60));
    ASSERT_EQ(file.sampleCount(), 100);

    struct Case {
        std::int64_t offset, count;
        std::vector<float> expected;  // the destination afterwards; it starts as five -1s
    };
    const std::vector<Case> cases = {
        {10, 3, {10, 11, 12, -1, -1}},
        {-10, 5, {0, 1, 2, 3, 4}},       // a negative offset reads from the start
        {98, 5, {98, 99, -1, -1, -1}},   // past the end: only what exists, the rest untouched
        {100, 5, {-1, -1, -1, -1, -1}},  // at the end: nothing, no error
        {500, 5, {-1, -1, -1, -1, -1}},
        {0, 0, {-1, -1, -1, -1, -1}},
        {0, -4, {-1, -1, -1, -1, -1}},
    };
    for (const auto& c : cases) {
        std::vector<float> destination(5, -1.0f);
        file.copySamples(destination.data(), c.offset, c.count);
        EXPECT_EQ(destination, c.expected) << c.offset << "," << c.count;
    }
}

TEST(SampleFile, ReadersShareItWithoutALock) {
    SampleFile file;
    std::vector<float> samples(1 << 16);
    std::iota(samples.begin(), samples.end(), 0.0f);
    file.append(samples);
    std::vector<std::thread> readers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::vector<float> chunk(1000);
            // Readers start at offsets 0, 7, 14 and 21 and step by 4093 until a chunk would pass
            // sample 65535. Because of iota, a correct chunk starts with the value at and ends
            // with at+999.
            for (std::int64_t at = t * 7; at + 1000 <= file.sampleCount(); at += 4093) {
                file.copySamples(chunk.data(), at, 1000);
                if (chunk.front() != static_cast<float>(at) || chunk.back() != static_cast<float>(at + 999)) ++mismatches;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(SampleFile, UnusableTemporaryFolderIsAProcessingFailure) {
    test::ScopedEnv tmp("TMPDIR", "/nonexistent-folder-for-quillet");
    try {
        SampleFile file;
        // Reached only if the constructor returned even though TMPDIR names a folder that does not
        // exist.
        ADD_FAILURE() << "made a file";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code, "processing_failed");
        EXPECT_EQ(error.exitCode, 5);
        EXPECT_EQ(error.message, "Could not make a temporary audio file");
    }
}

}  // namespace
}  // namespace quillet
