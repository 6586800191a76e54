/*
 * Checks SafetensorsFile, which reads the safetensors format: an 8-byte little-endian header
 * length, a JSON header of entries with dtype, shape and data_offsets, and the data section those
 * offsets index. open checks the header from disk and later reads each tensor from the file it
 * opened, while fromBytes parses a buffer. Problems raise SafetensorsError with a Kind, a
 * description and details. The tests build files with SafetensorsWriter and cover typed reads of
 * F32, F16 and I32, each header rule, spans checked against the file, and folders, FIFOs and deep
 * nesting in place of a file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Support/SafetensorsWriter.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Shared/SafetensorsFile.hpp"

using quillet::test::SafetensorsWriter;
using vocalith::SafetensorsError;
using vocalith::SafetensorsFile;
using Kind = SafetensorsError::Kind;

namespace {

// Joins plain strings, so shape and offsets go in as raw JSON text. This lets rows supply
// malformed values such as a string dimension or three offsets.
std::string entryJson(const std::string& name, const std::string& dtype, const std::string& shape, const std::string& offsets) {
    return "{\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":" + offsets + "}}";
}

// If fromBytes accepts the bytes, a failure is recorded and an error of kind missingTensor is
// returned, which no caller expects, so the caller's own checks fail too.
SafetensorsError strictFailure(const std::vector<uint8_t>& bytes) {
    try {
        SafetensorsFile::fromBytes(bytes, "voice.safetensors");
    } catch (const SafetensorsError& error) {
        return error;
    }
    ADD_FAILURE() << "the file was accepted";
    return SafetensorsError(Kind::missingTensor, {});
}

}  // namespace

TEST(SafetensorsFile, ReadsTensorsOfEveryTypeFromDisk) {
    quillet::test::TempDir dir;
    // 1.5, -0, infinity and the smallest subnormal, as binary16 bit patterns.
    const std::vector<uint16_t> halves{0x3E00, 0x8000, 0x7C00, 0x0001};
    // 'w' takes 16 data bytes, 'h' 8 and 'i' 8, with 'i' added last.
    const auto bytes = SafetensorsWriter()
                           .metadata("{\"format\":\"pt\"}")
                           .addF32("w", {2, 2}, {1, 2, 3, 4})
                           .add("h", "F16", {4}, SafetensorsWriter::bytesOf(halves))
                           .add("i", "I32", {2}, SafetensorsWriter::bytesOf(SafetensorsFile::Values<int32_t>{-7, 9}))
                           .build();
    SafetensorsWriter::write(dir / "tables.safetensors", bytes);

    const auto file = SafetensorsFile::open(dir / "tables.safetensors");
    EXPECT_EQ(file.entries().size(), 3u);
    EXPECT_EQ(file.entry("w").shape, (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(file.floatValues("w"), (SafetensorsFile::Values<float>{1, 2, 3, 4}));
    // F16 values come back widened to float, keeping the sign of zero, infinity and subnormals.
    const auto h = file.floatValues("h");
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0], 1.5f);
    EXPECT_TRUE(std::signbit(h[1]));
    EXPECT_TRUE(std::isinf(h[2]));
    EXPECT_EQ(h[3], std::ldexp(1.0f, -24));
    EXPECT_EQ(file.int32Values("i"), (SafetensorsFile::Values<int32_t>{-7, 9}));
    // Entry offsets are relative to dataStart, so the data start plus the end of the last tensor
    // equals the file size.
    EXPECT_EQ(file.dataStart() + file.entry("i").end, static_cast<int64_t>(bytes.size()));

    // A missing file raises std::filesystem::filesystem_error, not SafetensorsError.
    try {
        SafetensorsFile::open(dir / "absent.safetensors");
        FAIL();
    } catch (const std::filesystem::filesystem_error&) {
    }
}

TEST(SafetensorsFile, OpenReadsTensorsOnDemandFromTheFileItOpened) {
    quillet::test::TempDir dir;
    const auto path = dir / "t.safetensors";
    SafetensorsWriter::write(path, SafetensorsWriter().addF32("a", {2}, {1, 2}).addF32("b", {2}, {3, 4}).build());
    const auto file = SafetensorsFile::open(path);
    // A new file renamed over the old one does not change what the open file reads.
    SafetensorsWriter::write(dir / "new", SafetensorsWriter().addF32("a", {2}, {9, 9}).build());
    std::filesystem::rename(dir / "new", path);
    // The path now names a file holding only 'a', yet 'b' still reads 3 and 4, so reads go through
    // what open opened, not through the path.
    EXPECT_EQ(file.floatValues("b"), (SafetensorsFile::Values<float>{3, 4}));

    // Cut in place after the header was checked: the read fails instead of running past the end.
    const auto cut = dir / "cut.safetensors";
    SafetensorsWriter::write(cut, SafetensorsWriter().addF32("a", {2}, {1, 2}).addF32("b", {2}, {3, 4}).build());
    const auto shrinking = SafetensorsFile::open(cut);
    // Removing 4 bytes takes the last float of 'b'. 'a' lies wholly before the cut and still
    // reads.
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 4);
    EXPECT_EQ(shrinking.floatValues("a"), (SafetensorsFile::Values<float>{1, 2}));
    EXPECT_THROW(shrinking.floatValues("b"), std::filesystem::filesystem_error);

    // The header checks are the same from disk.
    SafetensorsWriter::write(dir / "short", std::vector<uint8_t>(7));
    // Seven bytes cannot hold the 8-byte length. withLength(3, "{}") is the headerOverflow case in
    // the strict rows below.
    SafetensorsWriter::write(dir / "long", SafetensorsWriter::withLength(3, "{}"));
    // Descriptions are prefixed with the file name alone, not its folder.
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{{"short", "short: truncated header"},
                                                                                   {"long", "long: bad JSON header"}}) {
        try {
            SafetensorsFile::open(dir / name);
            ADD_FAILURE() << name;
        } catch (const SafetensorsError& error) {
            EXPECT_EQ(error.description(), text);
        }
    }
}

TEST(SafetensorsFile, HeaderFailuresInStrictRules) {
    // Sixteen data bytes, enough for an end offset of 16 but not 17.
    const std::vector<uint8_t> sixteen(16);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        Kind kind;
        std::string text;
    };
    // The kind tells rows apart where the text does not. headerLengthTooLarge, headerOverflow and
    // headerNotObject all read 'bad JSON header', and every entry kind reads 'entry x'. A begin of
    // -4 is badOffsets, while an end before a valid begin is negativeSpan.
    const std::vector<Case> cases{
        {"7 bytes", std::vector<uint8_t>(7), Kind::truncatedHeader, "voice.safetensors: truncated header"},
        {"top bit", SafetensorsWriter::withLength(uint64_t{1} << 63, "{}"), Kind::headerLengthTooLarge,
         "voice.safetensors: bad JSON header"},
        {"overflow", SafetensorsWriter::withLength(3, "{}"), Kind::headerOverflow, "voice.safetensors: bad JSON header"},
        {"array", SafetensorsWriter::withHeader("[]"), Kind::headerNotObject, "voice.safetensors: bad JSON header"},
        {"number value", SafetensorsWriter::withHeader("{\"x\":3}"), Kind::malformedEntry, "voice.safetensors: entry x"},
        {"empty entry", SafetensorsWriter::withHeader("{\"x\":{}}"), Kind::malformedEntry, "voice.safetensors: entry x"},
        {"three offsets", SafetensorsWriter::withHeader(entryJson("x", "F32", "[1]", "[0,4,8]"), sixteen),
         Kind::malformedEntry, "voice.safetensors: entry x"},
        {"shape string", SafetensorsWriter::withHeader(entryJson("x", "F32", "[\"2\"]", "[0,4]"), sixteen), Kind::badShape,
         "voice.safetensors: entry x"},
        {"negative dimension", SafetensorsWriter::withHeader(entryJson("x", "F32", "[2,-1]", "[0,4]"), sixteen),
         Kind::badShape, "voice.safetensors: entry x"},
        {"fractional dimension", SafetensorsWriter::withHeader(entryJson("x", "F32", "[2.5]", "[0,4]"), sixteen),
         Kind::badShape, "voice.safetensors: entry x"},
        {"huge dimension", SafetensorsWriter::withHeader(entryJson("x", "F32", "[9223372036854775808]", "[0,4]"), sixteen),
         Kind::badShape, "voice.safetensors: entry x"},
        {"negative begin", SafetensorsWriter::withHeader(entryJson("x", "F32", "[1]", "[-4,4]"), sixteen),
         Kind::badOffsets, "voice.safetensors: entry x"},
        {"end before begin", SafetensorsWriter::withHeader(entryJson("x", "F32", "[1]", "[8,4]"), sixteen),
         Kind::negativeSpan, "voice.safetensors: entry x"},
        {"past the end", SafetensorsWriter::withHeader(entryJson("x", "F32", "[1]", "[0,17]"), sixteen),
         Kind::overflowsFile, "voice.safetensors: entry x"},
        {"far past the end", SafetensorsWriter::withHeader(entryJson("x", "F32", "[1]", "[0,9223372036854775807]"), sixteen),
         Kind::overflowsFile, "voice.safetensors: entry x"},
    };
    for (const Case& c : cases) {
        const auto error = strictFailure(c.bytes);
        EXPECT_EQ(error.kind(), c.kind) << c.what;
        EXPECT_EQ(error.description(), c.text) << c.what;
    }
    // details() keeps the numbers as read: a header length of 2^63, 9223372036854775808, and an
    // end of INT64_MAX.
    EXPECT_EQ(strictFailure(SafetensorsWriter::withLength(uint64_t{1} << 63, "{}")).details().headerLength,
              9223372036854775808ULL);
    EXPECT_EQ(strictFailure(SafetensorsWriter::withHeader(entryJson("x", "F32", "[1]", "[0,9223372036854775807]"), sixteen))
                  .details()
                  .end,
              std::numeric_limits<int64_t>::max());
    // An empty header is no JSON: the JSON reader's own description is passed on.
    const auto empty = strictFailure(std::vector<uint8_t>(8));
    EXPECT_EQ(empty.kind(), Kind::headerNotJson);
    EXPECT_FALSE(empty.description().empty());
}

TEST(SafetensorsFile, AcceptsTheLimitsOfTheFile) {
    // Header up to the last byte: an empty data section.
    EXPECT_TRUE(SafetensorsFile::fromBytes(SafetensorsWriter::withHeader("{}"), "f").entries().empty());
    // A '__metadata__' key is not an entry, even when its value is an array.
    EXPECT_TRUE(SafetensorsFile::fromBytes(SafetensorsWriter::withHeader("{\"__metadata__\":[1]}"), "f").entries().empty());
    // A tensor ending on the last byte, an empty span, and integral numbers written as decimals.
    const auto file = SafetensorsFile::fromBytes(
        SafetensorsWriter::withHeader("{\"a\":{\"dtype\":\"F32\",\"shape\":[2.0],\"data_offsets\":[8,16]},"
                                      "\"b\":{\"dtype\":\"F32\",\"shape\":[0],\"data_offsets\":[4,4],\"extra\":1}}",
                                      std::vector<uint8_t>(16)),
        "f");
    EXPECT_EQ(file.entry("a").shape, (std::vector<int64_t>{2}));
    EXPECT_EQ(file.floatValues("a").size(), 2u);
    // 'b' loads despite its unknown 'extra' member.
    EXPECT_TRUE(file.floatValues("b").empty());
    EXPECT_EQ(file.bytes(file.entry("b")).size(), 0u);

    // An entry taken from another file is checked against this one, not read past its end.
    SafetensorsFile::Entry foreign = file.entry("a");
    // An end of 4096 lies far past the 16 data bytes.
    foreign.end = 4096;
    EXPECT_THROW(file.bytes(foreign), std::out_of_range);
    // The braced order is dtype, shape, begin, end.
    foreign = {"F32", {1}, -4, 4};
    EXPECT_THROW(file.bytes(foreign), std::out_of_range);
    // Its span is checked before any storage is sized from it.
    for (const auto& [begin, end] : std::vector<std::pair<int64_t, int64_t>>{
             {8, 4}, {0, std::numeric_limits<int64_t>::max()}, {0, int64_t{1} << 40}}) {
        // Each span asks for an impossible length: negative, INT64_MAX bytes, or 2^40 bytes
        // against 16.
        foreign = {"F32", {1}, begin, end};
        EXPECT_THROW(file.bytes(foreign), std::out_of_range) << begin << ".." << end;
    }
}

TEST(SafetensorsFile, TypedReadFailures) {
    const auto file = SafetensorsFile::fromBytes(SafetensorsWriter()
                                                     .add("f32odd", "F32", {1}, std::vector<uint8_t>(6))
                                                     .add("f16six", "F16", {3}, std::vector<uint8_t>(6))
                                                     .add("bf16even", "BF16", {2}, std::vector<uint8_t>(4))
                                                     .add("bf16odd", "BF16", {1}, std::vector<uint8_t>(3))
                                                     .add("i32odd", "I32", {1}, std::vector<uint8_t>(5))
                                                     .addF32("f32", {1}, {1})
                                                     .build(),
                                                 "f");
    // 'f16six' is well formed, with six bytes giving three values, unlike the entries the rows
    // below read.
    EXPECT_EQ(file.floatValues("f16six").size(), 3u);
    struct Case {
        std::function<void()> read;
        Kind kind;
        std::string text;
    };
    // Alignment is checked before the dtype is judged: 'bf16odd' reports misaligned while
    // 'bf16even' reports the unsupported BF16. These descriptions name the tensor and carry no
    // file prefix.
    const std::vector<Case> cases{
        {[&] { file.floatValues("nope"); }, Kind::missingTensor, "missing tensor 'nope'"},
        {[&] { file.int32Values("nope"); }, Kind::missingTensor, "missing tensor 'nope'"},
        {[&] { file.floatValues("f32odd"); }, Kind::misaligned, "tensor 'f32odd': 6 bytes not 4-aligned"},
        {[&] { file.floatValues("bf16even"); }, Kind::unsupportedDtype, "tensor 'bf16even': unsupported dtype BF16"},
        {[&] { file.floatValues("bf16odd"); }, Kind::misaligned, "tensor 'bf16odd': 3 bytes not 2-aligned"},
        {[&] { file.int32Values("f32"); }, Kind::unexpectedDtype, "tensor 'f32': expected I32, got F32"},
        {[&] { file.int32Values("i32odd"); }, Kind::misaligned, "tensor 'i32odd': 5 bytes not 4-aligned"},
    };
    for (const Case& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << c.text;
        } catch (const SafetensorsError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.text);
        }
    }
}

TEST(SafetensorsFile, OpenRefusesWhatIsNoFileWithoutWaiting) {
    quillet::test::TempDir dir;
    std::filesystem::create_directory(dir / "folder.safetensors");
    // A folder at the path is refused as a filesystem_error.
    EXPECT_THROW(SafetensorsFile::open(dir / "folder.safetensors"), std::filesystem::filesystem_error);

    // A FIFO in the file's place would block the open until something writes to it.
    const auto fifo = dir / "fifo.safetensors";
    // Needs a POSIX system, since mkfifo returns 0 only when it made the FIFO.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto opening = std::async(std::launch::async, [&]() -> std::string {
        try {
            SafetensorsFile::open(fifo);
            return "opened";
        } catch (const std::filesystem::filesystem_error& error) {
            return error.what();
        }
    });
    // An open that has not returned after sixty seconds counts as blocked.
    if (opening.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
        ADD_FAILURE() << "the open waits on the FIFO";
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // ends the blocked open
        // A non-blocking write open of a FIFO succeeds only while a reader waits, hence the check
        // before close.
        if (writer >= 0) ::close(writer);
    }
    // get() waits for the task either way. The message must say the path is not a regular file.
    EXPECT_NE(opening.get().find("not a regular file"), std::string::npos);
}

TEST(SafetensorsFile, DeepNestingNeedsNoDeepStack) {
    // The JSON reader and the values it builds must not recurse once per level.
    const size_t depth = 200000;
    const std::string open(depth, '['), close(depth, ']');
    // Balanced nesting inside '__metadata__' parses and is ignored.
    EXPECT_TRUE(SafetensorsFile::fromBytes(SafetensorsWriter::withHeader("{\"__metadata__\":" + open + close + "}"), "f").entries().empty());
    // Unclosed nesting fails as headerNotJson.
    EXPECT_EQ(strictFailure(SafetensorsWriter::withHeader("{\"__metadata__\":" + open)).kind(), Kind::headerNotJson);
    // Nested arrays as a shape parse, but are refused as badShape.
    EXPECT_EQ(strictFailure(SafetensorsWriter::withHeader("{\"x\":{\"dtype\":\"F32\",\"shape\":" + open + close +
                                                          ",\"data_offsets\":[0,0]}}"))
                  .kind(),
              Kind::badShape);
}
