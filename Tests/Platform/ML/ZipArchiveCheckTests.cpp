// The archive check on hand-made archives: no LibTorch is loaded, so these run under the sanitizers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/ZipArchiveCheck.hpp"
#include "Support/CraftedCode.hpp"
#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Support/ZipEntries.hpp"

namespace {

namespace fs = std::filesystem;
namespace crafted = quillet::test::crafted;
using platform::ml::ModelError;
using platform::ml::detail::zipArchiveFault;
using quillet::test::entryNamed;
using quillet::test::replaceOnce;

// Appends little-endian fields, each a (width in bytes, value) pair.
void put(std::string& out, std::initializer_list<std::pair<int, std::uint64_t>> fields) {
    // Each value is written as its width low-order bytes, least significant first. A value too
    // wide for its field loses its high bytes, so {2, 0x12345} writes 0x45 then 0x23.
    for (const auto& [width, value] : fields) {
        for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    }
}
// Overwrites four bytes in place. An offset past the end makes std::string::replace throw
// std::out_of_range.
void set32(std::string& bytes, std::size_t at, std::uint32_t value) {
    std::string field;
    put(field, {{4, value}});
    bytes.replace(at, 4, field);
}

// `bytes` with 32-bit fields overwritten: (offset, value) pairs.
std::string patched(std::string bytes, std::initializer_list<std::pair<std::size_t, std::uint32_t>> fields) {
    // Patches apply in order, so a later pair at the same offset wins.
    for (const auto& [at, value] : fields) set32(bytes, at, value);
    return bytes;
}

// zlib's crc32 seeded with 0 gives the CRC-32 that ZIP headers record for an entry's uncompressed
// bytes.
std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Negative window bits make zlib write raw deflate, with no zlib header or checksum, which is the
// form ZIP's method 8 stores. The buffer is sized by deflateBound so that one Z_FINISH call can
// finish the stream, and it is then trimmed to total_out.
std::string deflated(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// One entry to write: its name, its uncompressed bytes, whether to store it deflated, and the size
// its headers claim.
struct Entry {
    std::string name;
    std::string data;
    bool deflate = false;
    // The uncompressed size the records claim; the true one by default.
    std::uint64_t recordedSize = UINT64_MAX;
};

// The bytes of a written archive, with the two offsets that cases patch fields relative to.
struct Archive {
    std::string bytes;
    std::size_t directory = 0;  // offset of the central directory
    std::size_t end = 0;        // offset of the end of central directory record
};

// A ZIP archive as a writer makes it; `zip64` moves the directory's figures into ZIP64 records.
Archive makeArchive(const std::vector<Entry>& entries, bool zip64 = false, const std::string& comment = "") {
    // Writes each entry as a local header, its name and its stored bytes. Meanwhile it builds the
    // central directory in a separate string, whose headers point back at each local header's
    // offset. The directory, any ZIP64 records and the end record follow the last entry. Sizes go
    // into 4-byte fields and counts into 2-byte ones, so only figures that fit those widths come
    // out as given.
    Archive archive;
    std::string directory;
    for (const auto& entry : entries) {
        const std::string stored = entry.deflate ? deflated(entry.data) : entry.data;
        // recordedSize lets a case claim a size its data does not have, while the CRC is always
        // taken from the real data.
        const std::uint64_t size = entry.recordedSize == UINT64_MAX ? entry.data.size() : entry.recordedSize;
        const std::size_t offset = archive.bytes.size();
        const std::uint64_t method = entry.deflate ? 8 : 0;
        // In the local header the compressed size sits at offset 18 and the name at 30. Cases that
        // patch a local header rely on these positions and on the extra field being empty.
        put(archive.bytes, {{4, 0x04034b50},
                            {2, 20},
                            {2, 0},
                            {2, method},
                            {4, 0},
                            {4, crcOf(entry.data)},
                            {4, stored.size()},
                            {4, size},
                            {2, entry.name.size()},
                            {2, 0}});
        archive.bytes += entry.name + stored;
        // In the central header the compressed size sits at 20, the local header's offset at 42
        // and the name at 46. With no extra field or comment, the next header starts right after
        // the name.
        put(directory, {{4, 0x02014b50},
                        {2, 20},
                        {2, 20},
                        {2, 0},
                        {2, method},
                        {4, 0},
                        {4, crcOf(entry.data)},
                        {4, stored.size()},
                        {4, size},
                        {2, entry.name.size()},
                        {2, 0},
                        {2, 0},
                        {2, 0},
                        {2, 0},
                        {4, 0},
                        {4, offset}});
        directory += entry.name;
    }
    // This is taken before the directory is appended, so it is the directory's own offset, which
    // the end record and the ZIP64 record point at.
    archive.directory = archive.bytes.size();
    archive.bytes += directory;
    const std::uint64_t count = entries.size();
    if (zip64) {
        const std::size_t record = archive.bytes.size();
        // The ZIP64 end record is 56 bytes long. Its entry counts sit at 24 and 32, the directory
        // size at 40 and the directory offset at 48. Its size field, 44, counts the bytes after
        // the record's first 12.
        put(archive.bytes, {{4, 0x06064b50},
                            {8, 44},
                            {2, 45},
                            {2, 45},
                            {4, 0},
                            {4, 0},
                            {8, count},
                            {8, count},
                            {8, directory.size()},
                            {8, archive.directory}});
        // The 20-byte locator points at the ZIP64 record and names one disk. Its record offset
        // sits at 8 within it, which is end - 12 once the end record follows.
        put(archive.bytes, {{4, 0x07064b50}, {4, 0}, {8, record}, {4, 1}});
    }
    archive.end = archive.bytes.size();
    // In the 22-byte end record the counts sit at 8 and 10, the directory size at 12, the offset
    // at 16 and the comment length at 20. In ZIP64 mode each of these figures is saturated, so a
    // reader must take them from the ZIP64 record.
    put(archive.bytes, {{4, 0x06054b50},
                        {2, 0},
                        {2, 0},
                        {2, zip64 ? 0xFFFF : count},
                        {2, zip64 ? 0xFFFF : count},
                        {4, zip64 ? 0xFFFFFFFF : directory.size()},
                        {4, zip64 ? 0xFFFFFFFF : archive.directory},
                        {2, comment.size()}});
    archive.bytes += comment;
    return archive;
}

// A pickle of one text (PROTO 2, BINUNICODE, BINPUT 0, STOP).
std::string textPickle(const std::string& text) {
    // The 4-byte text length sits at offset 3, after PROTO 2 and the opcode, which is where a case
    // overwrites it.
    std::string pickle = "\x80\x02X";
    put(pickle, {{4, text.size()}});
    // The explicit length keeps the NUL key byte of BINPUT 0; a string built from the plain
    // literal would end just before it.
    return pickle + text + std::string("q\x00.", 3);
}

// The pickle's long run of 'p' gives a case bytes past offset 100 to change. One entry is deflated
// and the others are stored, so both methods are exercised.
const std::vector<Entry> kEntries = {{"m/data.pkl", textPickle(std::string(2990, 'p'))},
                                     {"m/code.py", "def forward(self, x):\n    return x * 2\n", true},
                                     {"m/version", "3\n"}};

// Each check writes the bytes to model.pt in the fixture's temporary directory and returns the
// fault text, or nothing when the archive is accepted.
class ZipArchiveCheck : public testing::Test {
  protected:
    std::optional<std::string> check(const std::string& bytes) {
        const fs::path file = temp / "model.pt";
        quillet::test::writeFile(file, bytes);
        return zipArchiveFault(file);
    }
    quillet::test::TempDir temp;
};

TEST_F(ZipArchiveCheck, AcceptsSoundArchives) {
    const struct {
        const char* name;
        Archive archive;
    } cases[] = {
        {"stored and deflated entries", makeArchive(kEntries)},
        {"ZIP64 records", makeArchive(kEntries, /*zip64=*/true)},
        {"a comment", makeArchive(kEntries, false, "made by hand")},
        {"an empty entry", makeArchive({{"m/empty", ""}, {"m/empty.z", "", true}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.archive.bytes), std::nullopt);
    }
}

TEST_F(ZipArchiveCheck, RefusesHostileArchivesQuickly) {
    const Archive good = makeArchive(kEntries);
    const Archive wide = makeArchive(kEntries, /*zip64=*/true);
    // With no comment, the 22-byte end record follows the 20-byte locator, which follows the
    // 56-byte ZIP64 record, so the ZIP64 record starts at end - 20 - 56.
    const std::size_t record = wide.end - 20 - 56;  // the ZIP64 end record
    // LibTorch's reader takes the last end record it finds: here one of another archive, in the comment.
    const Archive other = makeArchive({{"m/data.pkl", "other"}});
    // The comment carries other's whole end record, followed by one more byte.
    const Archive hidden = makeArchive(kEntries, false, other.bytes.substr(other.end) + "!");
    // 16 MiB of zeros deflates to a small stream. Because its size is recorded as 100, inflating
    // it must stop past that size.
    const std::string bomb(16 << 20, '\0');
    // The run compresses well, and the text after it puts distinct data at the end of the stream.
    const std::string squeezable = std::string(5000, 'z') + "tail";
    const Archive cut = makeArchive({{"m/z", squeezable, true}});
    // Both the local and the central compressed size are set to this value, leaving the last two
    // bytes of the stream out.
    const auto cutSize = static_cast<std::uint32_t>(deflated(squeezable).size() - 2);
    const struct {
        const char* name;
        std::string bytes;
        const char* mentions;
    } cases[] = {
        {"an empty file", "", "no end of central directory"},
        {"an end record alone", makeArchive({}).bytes, "no entries"},
        {"an end record hidden in the comment", hidden.bytes, "end of central directory"},
        // The entry count's two 16-bit fields, on this disk and in all, as one 32-bit field.
        {"an entry count that lies", patched(good.bytes, {{good.end + 8, 0x00070007}}), "central directory"},
        {"a directory past the end of the file", patched(good.bytes, {{good.end + 16, 0xFFFFFFF0}}),
         "outside the archive"},
        {"a directory that is the end record",
         patched(good.bytes, {{good.end + 16, static_cast<std::uint32_t>(good.end)}}), "central directory"},
        {"a ZIP64 directory offset that wraps",
         patched(wide.bytes, {{record + 48, 0xFFFFFFF6}, {record + 52, 0xFFFFFFFF}}), "outside the archive"},
        {"a ZIP64 directory size that wraps",
         patched(wide.bytes, {{record + 40, 0xFFFFFFFF}, {record + 44, 0xFFFFFFFF}}), "outside the archive"},
        {"a ZIP64 entry count of 2^63",
         patched(wide.bytes, {{record + 28, 0x80000000}, {record + 36, 0x80000000}}),
         "more entries than it holds"},
        {"a ZIP64 locator pointing past the file",
         patched(wide.bytes, {{wide.end - 12, 0xFFFFFFFF}, {wide.end - 8, 0xFFFFFFFF}}), "ZIP64"},
        {"a saturated offset without its ZIP64 field",
         patched(good.bytes, {{good.directory + 42, 0xFFFFFFFF}}), "ZIP64 extra field"},
        {"two entries at one place",
         patched(good.bytes, {{good.directory + 46 + kEntries[0].name.size() + 42, 0}}), "overlaps"},
        // The first local header's name starts "m/da": now "n/da".
        {"a local header with another name", patched(good.bytes, {{30, 0x61642F6E}}), "another name"},
        {"a flipped byte in a stored entry",
         patched(good.bytes, {{30 + kEntries[0].name.size() + 100, 0x70707071}}), "CRC-32"},
        {"a deflate bomb that claims a small size",
         makeArchive({{"m/bomb", bomb, true, /*recordedSize=*/100}}).bytes, "more than its recorded size"},
        {"a deflated entry that claims 60 MB", makeArchive({{"m/big", "abc", true, 60u << 20}}).bytes,
         "less than its recorded size"},
        // The records say the stream is two bytes shorter than it is.
        {"a deflate stream cut short", patched(cut.bytes, {{18, cutSize}, {cut.directory + 20, cutSize}}),
         "inflate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each check is bounded to two seconds of processor time, not wall time.
        const double start = quillet::test::processorSeconds();
        const auto fault = check(c.bytes);
        EXPECT_LT(quillet::test::processorSeconds() - start, 2.0);
        // An accepted archive gives an empty text, in which the fragment is never found. So an
        // acceptance fails the case and prints "accepted".
        EXPECT_NE(fault.value_or("").find(c.mentions), std::string::npos) << fault.value_or("accepted");
    }
}

// A pickle whose every checksum is right can still lie: a length past its end makes LibTorch allocate
// what the length says, an element count past a storage's record makes tensors read past their memory.
TEST_F(ZipArchiveCheck, RefusesPicklesThatClaimMoreThanTheyHold) {
    // ("storage", torch.FloatStorage, "0", "cpu", count) as LibTorch saves a tensor's storage.
    const auto text = [](const std::string& value) {
        std::string op = "X";
        put(op, {{4, value.size()}});
        return op + value;
    };
    // The count comes as raw pickle bytes, so cases can give a small, a large or a negative
    // element count. The tuple is then closed and turned into a persistent id, as a saved storage
    // is.
    const auto storagePickle = [&](const std::string& count) {
        return std::string("\x80\x02(", 3) + text("storage") + "ctorch\nFloatStorage\n" + text("0") +
               text("cpu") + count + "tQ.";
    };
    // A tensor rebuilt over a storage of 3 floats: (storage, offset, sizes, strides, requires_grad, hooks).
    const auto tensorPickle = [&](const std::string& offset, const std::string& sizes,
                                  const std::string& strides) {
        // The storage always claims 3 floats, and the arguments close with requires_grad set and
        // an empty hooks dict before the reduce. Only the offset, sizes and strides vary between
        // cases.
        return std::string("\x80\x02", 2) + "ctorch._utils\n_rebuild_tensor_v2\n((" + text("storage") +
               "ctorch\nFloatStorage\n" + text("0") + text("cpu") + "K\x03tQ" + offset + "(" + sizes + "t(" +
               strides + "t\x88}tR.";
    };
    // Three float32 elements of 4 bytes each: the record that the storage of 3 claims.
    const std::string threeFloats(12, '\0');
    std::string huge = textPickle("scale");
    // Overwrites the text length at offset 3 with 2^30, the 1073741824 bytes named in the expected
    // fault, while the text itself stays 5 bytes.
    set32(huge, 3, 0x40000000);
    const struct {
        const char* name;
        std::vector<Entry> entries;
        const char* mentions;  // nothing: accepted
    } cases[] = {
        {"a text whose length runs past the pickle",
         {{"m/data.pkl", huge}},
         "gives a length of 1073741824 bytes"},
        {"a text length that runs past it in a debug pickle",
         {{"m/code.py.debug_pkl", huge, true}},
         "gives a length"},
        {"a pickle without its end", {{"m/data.pkl", textPickle("x").substr(0, 10)}}, "without its STOP"},
        {"an opcode no pickle has",
         {{"m/data.pkl", std::string("\x80\x02\xff.", 4)}},
         "LibTorch does not read"},
        {"a storage of 255 floats in a record of 4 bytes",
         {{"m/data.pkl", storagePickle("K\xff")}, {"m/data/0", std::string(4, '\0')}},
         "255 elements of 4 bytes"},
        {"a storage of 1 float in a record of 4 bytes",
         {{"m/data.pkl", storagePickle("K\x01")}, {"m/data/0", std::string(4, '\0')}},
         nullptr},
        {"a negative element count",
         {{"m/data.pkl", storagePickle(std::string("J\xff\xff\xff\xff", 5))},
          {"m/data/0", std::string(4, '\0')}},
         "negative element count"},
        {"a tensor of the storage's 3 floats",
         {{"m/data.pkl", tensorPickle(std::string("K\x00", 2), "K\x03", "K\x01")}, {"m/data/0", threeFloats}},
         nullptr},
        {"a tensor of 100000000 floats over 3",
         {{"m/data.pkl", tensorPickle(std::string("K\x00", 2), std::string("J\x00\xe1\xf5\x05", 5), "K\x01")},
          {"m/data/0", threeFloats}},
         "reaches past its storage of 3 elements"},
        {"a tensor of 2 floats from the third",
         {{"m/data.pkl", tensorPickle("K\x02", "K\x02", "K\x01")}, {"m/data/0", threeFloats}},
         "reaches past its storage"},
        {"a tensor of 2^40 floats over the storage's first, by a stride of 0",
         {{"m/data.pkl",
           tensorPickle(std::string("K\x00", 2), std::string("\x8a\x08\x00\x00\x00\x00\x00\x01\x00\x00", 10),
                        std::string("K\x00", 2))},
          {"m/data/0", threeFloats}},
         "allocate more than"},
        {"a tensor of 1000 floats over the storage's first, by a stride of 0",
         {{"m/data.pkl", tensorPickle(std::string("K\x00", 2), "M\xe8\x03", std::string("K\x00", 2))},
          {"m/data/0", threeFloats}},
         nullptr},
        {"a tensor with more sizes than strides",
         {{"m/data.pkl", tensorPickle(std::string("K\x00", 2), "K\x01K\x01", "K\x01")},
          {"m/data/0", threeFloats}},
         "2 sizes but 1 strides"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's entries are written into an archive of their own.
        const auto fault = check(makeArchive(c.entries).bytes);
        if (c.mentions == nullptr) {
            EXPECT_EQ(fault, std::nullopt);
        } else {
            EXPECT_NE(fault.value_or("").find(c.mentions), std::string::npos) << fault.value_or("accepted");
        }
    }
}

// LibTorch fills its memo up to the highest key it is given, and builds and frees nested values by
// recursion; a pickle of a few bytes can make it write gigabytes or overflow its stack.
TEST_F(ZipArchiveCheck, RefusesPicklesThatLibTorchWouldBuildWithoutBound) {
    const std::string proto("\x80\x02", 2);
    // 'r' stores the top of the stack in the memo under a 4-byte little-endian key, and 'j'
    // fetches the value stored under one.
    const auto key = [](std::uint32_t k) {
        std::string op = "r";
        put(op, {{4, k}});
        return op;
    };
    const auto get = [](std::uint32_t k) {
        std::string op = "j";
        put(op, {{4, k}});
        return op;
    };
    // Each "](" pushes an empty list and a mark. After the innermost list, each 'e' appends the
    // top list into the one below it, so 2000 levels nest 2001 lists.
    const auto nestedLists = [&](int levels) {
        std::string pickle = proto;
        for (int i = 0; i < levels; ++i) pickle += "](";
        return pickle + "]" + std::string(static_cast<std::size_t>(levels), 'e') + ".";
    };
    // Lists nested innermost last, through the memo, so that none looks deep when it is put in another.
    const auto listsFilledLate = [&](std::uint32_t count) {
        // First makes count empty lists, each stored under its index and appended to an outer list
        // while it is still empty and shallow.
        std::string pickle = proto + "](";
        for (std::uint32_t i = 0; i < count; ++i) pickle += "]" + key(i);
        pickle += "e](";
        // For i from count - 1 down to 1, fetches list i and appends list i - 1 to it. List 1999
        // then heads a chain 2000 lists deep, though no single append looked deep. The unsigned
        // loop needs a count of at least 1.
        for (std::uint32_t i = count - 1; i > 0; --i) pickle += get(i) + "(" + get(i - 1) + "e";
        // The last 'e' fills the second outer list, and the TUPLE2 pairs the two outer lists.
        return pickle + "e\x86.";
    };
    // Enough values to fill the check's stack, then a storage that claims more than its record holds.
    std::string lieAfterAFullStack = proto + std::string((1u << 20) + 1, 'N') + "(X";
    put(lieAfterAFullStack, {{4, 7}});
    lieAfterAFullStack += "storagectorch\nFloatStorage\nX";
    put(lieAfterAFullStack, {{4, 1}});
    lieAfterAFullStack += "0X";
    put(lieAfterAFullStack, {{4, 3}});
    lieAfterAFullStack += std::string("cpuK\xff", 5) + "tQ.";

    const struct {
        const char* name;
        std::string pickle;
        const char* mentions;  // nothing: accepted
    } cases[] = {
        {"a memo key far past the entries stored", proto + "N" + key(1u << 26) + ".",
         "stores memo entry 67108864"},
        {"memo keys in order", proto + "N" + key(0) + "N" + key(1) + "N" + key(1) + "\x87.", nullptr},
        {"100000 tuples, each holding the last", proto + ")" + std::string(100'000, '\x85') + ".",
         "nests values more than 1000 levels deep"},
        {"lists nested 2000 deep", nestedLists(2000), "nests values more than 1000 levels deep"},
        {"lists nested 2000 deep, filled after they were nested", listsFilledLate(2000),
         "more than 1000 levels"},
        {"lists nested 50 deep", nestedLists(50), nullptr},
        {"a list that holds itself", proto + "]" + key(0) + "(" + get(0) + "e.", "contains itself"},
        {"a full stack before a storage that lies", lieAfterAFullStack, "needs more than 1048576 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fault =
            check(makeArchive({{"m/data.pkl", c.pickle}, {"m/data/0", std::string(4, '\0')}}).bytes);
        if (c.mentions == nullptr) {
            EXPECT_EQ(fault, std::nullopt);
        } else {
            EXPECT_NE(fault.value_or("").find(c.mentions), std::string::npos) << fault.value_or("accepted");
        }
    }
}

TEST_F(ZipArchiveCheck, AnUnreadableFileIsAnIoErrorNotADamagedOne) {
    // A directory at the model's path cannot be read as a file, so the check must throw a
    // ModelError of kind io instead of returning a fault.
    fs::create_directories(temp / "model.pt");
    try {
        zipArchiveFault(temp / "model.pt");
        ADD_FAILURE() << "no error";
    } catch (const ModelError& error) {
        EXPECT_EQ(error.kind(), ModelError::Kind::io) << error.what();
    }
}

// The entries of a committed model's archive, inflated, in directory order.
std::vector<Entry> entriesOf(const std::string& bytes) {
    // Keeps each entry's name, its inflated data and whether it was deflated, so makeArchive can
    // rewrite the archive the same way with a case's changes. Recorded sizes go back to the true
    // ones.
    std::vector<Entry> entries;
    for (auto& entry : quillet::test::zipEntries(bytes))
        entries.push_back({entry.name, entry.data, entry.deflate});
    return entries;
}

const fs::path kCommittedModels = QUILLET_COMMITTED_MODELS;

// Instrumented code runs several times slower.
#ifdef __SANITIZE_ADDRESS__
constexpr double kZipCheckSlowdown = 8;
#else
constexpr double kZipCheckSlowdown = 1;
#endif

std::vector<Entry> committedEntries(const std::string& model) {
    return entriesOf(quillet::test::readFile(kCommittedModels / model / "model.pt"));
}

// The committed models load, each checked in a few milliseconds.
TEST_F(ZipArchiveCheck, AcceptsEveryCommittedModel) {
    // Exactly eight model.pt files must be found, so a missing or extra model fails the test
    // instead of changing what it covers.
    int checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kCommittedModels)) {
        if (entry.path().filename() != "model.pt") continue;
        SCOPED_TRACE(entry.path().string());
        const double start = quillet::test::processorSeconds();
        EXPECT_EQ(zipArchiveFault(entry.path()), std::nullopt);
        // Each model gets 1.5 seconds of processor time, eight times that under the address
        // sanitizer.
        EXPECT_LT(quillet::test::processorSeconds() - start, 1.5 * kZipCheckSlowdown);
        ++checked;
    }
    EXPECT_EQ(checked, 8);
}

// The committed models rewritten the ways that walked around the check before: names in another case
// (LibTorch's lookup ignores it), a memo store after a mark (which stopped the walk), code that LibTorch's
// compiler recurses into without bound (also where the check did not read code as the compiler does: type
// comments, tabs, items, calls from one definition into the next), pickles and records that make it
// allocate gigabytes within every other cap, and floats that are not numbers.
TEST_F(ZipArchiveCheck, RefusesCommittedModelsCraftedToWalkAroundIt) {
    const std::string decoder = "parakeet-tdt-0.6b-v3/Decoder.mlmodelc";
    const std::string encoder = "parakeet-tdt-0.6b-v3/Encoder.mlmodelc";
    const std::string fbank = "speaker-diarization/FBank.mlmodelc";
    const std::string code = "model/code/__torch__/asr_model.py";
    // Replaces the pickle's BINPUT 4 before STOP with a memo store under key 200000000, the figure
    // the expected fault names.
    const auto memoGap = [](std::string& pickle) {
        std::string gap = "r";
        put(gap, {{4, 200000000}});
        replaceOnce(pickle, std::string("q\x04.", 3), gap + ".");
    };
    const auto renamed = [](std::vector<Entry>& entries, const std::string& from, const std::string& to) {
        entryNamed(entries, from).name = to;
    };
    // A list attribute filled in batches below the stack's cap: 1.8 million items from a 30 KB archive.
    const auto flood = [](std::string& pickle) {
        // Two batches of 900000 Nones each, 1.8 million items in all, each batch staying below the
        // stack's cap.
        std::string batches;
        for (int i = 0; i < 2; ++i) batches += "(" + std::string(900000, 'N') + "e";
        // The batches fill a new list stored under the key "zz" in the dict being set, just before
        // the 'u' that closes it.
        replaceOnce(pickle, std::string("M\x80\x02u", 4),
                    std::string("M\x80\x02X\x02\x00\x00\x00zz]", 11) + batches + "u");
    };
    // LibTorch reads a storage's record anew each time a pickle names it.
    const auto storageReadAgain = [](int times) {
        return [times](std::vector<Entry>& entries) {
            // Each read rebuilds a storage tuple from memo entries and ends in BINPERSID, so each
            // repeat names the same record again. The list of reads goes in under "zz", just
            // before the "filters" text.
            std::string reads;
            for (int i = 0; i < times; ++i)
                reads += std::string(
                    "(h\x07h\x08X\x01\x00\x00\x00"
                    "1h\nMPPtQ",
                    18);
            replaceOnce(entryNamed(entries, "model/data.pkl").data,
                        std::string("X\x07\x00\x00\x00"
                                    "filters",
                                    12),
                        std::string("X\x02\x00\x00\x00zz](", 9) + reads + "e" +
                            std::string("X\x07\x00\x00\x00"
                                        "filters",
                                        12));
        };
    };
    const auto appendedMethods = [](const std::string& methods) {
        return [methods](std::vector<Entry>& entries) {
            // Appends the text as given, so the crafted text sets its own indentation and
            // definitions.
            entryNamed(entries, "model/code/__torch__/asr_model.py").data += methods;
        };
    };
    const auto appendedCode = [](const std::string& body) {
        return [body](std::vector<Entry>& entries) {
            // Wraps the body in a new method, extra, so the body must be indented by four spaces.
            entryNamed(entries, "model/code/__torch__/asr_model.py").data +=
                "\n  def extra(self: __torch__.asr_model.DecoderBundle) -> int:\n" + body;
        };
    };
    std::string statements;
    // 60000 short assignments over seven names: enough statements to pass the bound on code files.
    for (int i = 0; i < 60000; ++i) statements += "    x" + std::to_string(i % 7) + " = 1\n";
    // Each file within every bound, both together with more operators than a program may hold.
    std::string additions;
    // The cases show that one file of these 9000 lines is accepted, while two such files together
    // pass the 32768-operator cap.
    for (int i = 0; i < 9000; ++i) additions += "    x = x + 1\n";
    std::string chain = "    return 1";
    // "    return 1" is 12 characters and each " + 1" adds 4, so substr(0, 12 + 4 * 1000) keeps
    // exactly 1000 additions.
    for (int i = 0; i < 5000; ++i) chain += " + 1";
    std::string numbers;
    // Holds the numbers 0 to 2999, each followed by ", ". Cutting just after " 999, " keeps 0 to
    // 999, and the closing 1 makes 1001 items.
    for (int i = 0; i < 3000; ++i) numbers += std::to_string(i) + ", ";
    std::string elifs = "    if self.training:\n      return 0\n";
    // One if, then 300 elif branches of the same chain.
    for (int i = 0; i < 300; ++i)
        elifs += "    elif self.training:\n      return " + std::to_string(i) + "\n";
    std::string nan;
    // 0x7f, 0xf8 and six zero bytes form a quiet NaN, laid out in the byte order that the float
    // opcode G reads.
    put(nan, {{1, 0x7f}, {1, 0xf8}, {6, 0}});  // big-endian, as pickles keep floats

    const struct {
        const char* name;
        std::string model;
        std::function<void(std::vector<Entry>&)> craft;
        const char* mentions;  // nothing: accepted
    } cases[] = {
        {"data.pkl renamed data.Pkl, with a memo gap", decoder,
         [&](auto& e) {
             // The memo gap goes in before the rename, while the pickle can still be found under
             // its old name.
             memoGap(entryNamed(e, "model/data.pkl").data);
             // LibTorch's lookup ignores case, so the check must treat data.Pkl as the pickle it
             // reads.
             renamed(e, "model/data.pkl", "model/data.Pkl");
         },
         "stores memo entry 200000000"},
        {"data.pkl renamed DATA.PKL", decoder,
         [&](auto& e) { renamed(e, "model/data.pkl", "model/DATA.PKL"); }, nullptr},
        {"a second data.pkl that differs in case", decoder,
         [&](auto& e) {
             // A second entry, whose name differs from the first only in case, carries a copy of
             // the pickle.
             e.push_back({"model/Data.pkl", entryNamed(e, "model/data.pkl").data});
         },
         "have one name to LibTorch"},
        {"a storage record renamed model/DATA/1 while its count lies", fbank,
         [&](auto& e) {
             renamed(e, "model/data/1", "model/DATA/1");
             // Gives the storage a larger count while its record is renamed, so the count must
             // still be checked against the renamed record.
             replaceOnce(entryNamed(e, "model/data.pkl").data, "MPPtQ",
                         std::string("J\x00\x00\x00\x01tQ", 7));
         },
         "elements of 4 bytes"},
        {"a memo store right after a mark, then a tensor offset that reaches past its storage", fbank,
         [&](auto& e) {
             std::string& pickle = entryNamed(e, "model/data.pkl").data;
             // Inserts a memo store directly after the dict's mark.
             replaceOnce(pickle, std::string("}(X\x08\x00\x00\x00training", 14),
                         std::string("}(q\x00X\x08\x00\x00\x00training", 16));
             // Replaces the tensor's offset with the 4-byte value used by the case of 100000000
             // floats, so the tensor reaches past its storage.
             replaceOnce(pickle, std::string("Qq\x10K\x00", 5), std::string("Qq\x10J\x00\xe1\xf5\x05", 8));
         },
         "reaches past its storage"},
        {"a memo store right after a mark alone", fbank,
         [&](auto& e) {
             // The same memo store after the mark, with no other change, must be accepted.
             replaceOnce(entryNamed(e, "model/data.pkl").data, std::string("}(X\x08\x00\x00\x00training", 14),
                         std::string("}(q\x01X\x08\x00\x00\x00training", 16));
         },
         nullptr},
        {"an opcode LibTorch does not read", decoder,
         [&](auto& e) {
             // Puts a '0' opcode between the last memo store and STOP.
             replaceOnce(entryNamed(e, "model/data.pkl").data, std::string("q\x04.", 3),
                         std::string("q\x04"
                                     "0.",
                                     4));
         },
         "LibTorch does not read"},
        {"a list attribute of 1.8 million items", decoder,
         [&](auto& e) {
             Entry& pickle = entryNamed(e, "model/data.pkl");
             flood(pickle.data);
             // Deflating keeps the archive small, though its list holds 1.8 million items.
             pickle.deflate = true;
         },
         "allocate more than"},
        {"a storage record of 82 KB read 100 times", fbank, storageReadAgain(100), nullptr},
        {"a storage record of 82 KB read 3000 times", fbank, storageReadAgain(3000), "allocate more than"},
        {"200000 nested brackets in an unused method", decoder,
         appendedCode("    return " + std::string(200000, '(') + "1" + std::string(200000, ')') + "\n"),
         "nests brackets"},
        {"blocks nested 100 deep", decoder,
         [&](auto& e) {
             std::string body;
             for (int i = 0; i < 100; ++i) body += std::string(4 + 2 * i, ' ') + "if self.training:\n";
             // Each if is 2 spaces deeper than the one before, from 4 to 202. The return at 204
             // spaces therefore sits inside all 100, and the return at 4 spaces ends the method.
             appendedCode(body + std::string(204, ' ') + "return 1\n    return 0\n")(e);
         },
         "nests blocks"},
        {"60000 statements", decoder, appendedCode(statements + "    return 0\n"),
         "code files hold more than"},
        {"two code files of 9000 additions each", decoder,
         [&](auto& e) {
             // The same 9000 additions go into asr_model.py and into a new deflated file.
             appendedCode("    x = 0\n" + additions + "    return x\n")(e);
             e.push_back({"model/code/__torch__/more.py",
                          "def f(x: int) -> int:\n" + additions + "    return x\n", true});
         },
         "more than 32768 operators"},
        {"one code file of 9000 additions", decoder,
         appendedCode("    x = 0\n" + additions + "    return x\n"), nullptr},
        {"5000 additions in one statement", decoder, appendedCode(chain + "\n"), "more than 1024 operators"},
        {"1000 additions in one statement", decoder, appendedCode(chain.substr(0, 12 + 4 * 1000) + "\n"),
         nullptr},
        {"a list of 3000 numbers", decoder, appendedCode("    x = [" + numbers + "1]\n    return 0\n"),
         "more than 1024 operators or items"},
        {"a list of 1000 numbers", decoder,
         appendedCode("    x = [" + numbers.substr(0, numbers.find(" 999, ") + 6) + "1]\n    return 0\n"),
         nullptr},
        {"a tuple of 260000 items", decoder, appendedMethods(crafted::tupleOf(260000)),
         "more than 1024 operators"},
        {"300 elif branches", decoder, appendedCode(elifs + "    return 1\n"), "elif"},
        {"blocks nested 100 deep by tabs", decoder, appendedMethods(crafted::blocksByTabs(100)),
         "nests blocks"},
        {"a type comment nesting 20000 brackets", decoder,
         appendedMethods(crafted::typeCommentBrackets(20000)), "nests brackets"},
        {"a type comment of 200000 operators", decoder,
         appendedMethods(crafted::typeCommentOperators(200000)), "more than 1024 operators"},
        {"2100 blank lines", decoder, appendedMethods(crafted::blankLines(2100)),
         "blank lines and comments in a row"},
        {"3000 methods, each calling the next", decoder, appendedMethods(crafted::methodChain(3000)),
         "definitions one inside another"},
        {"60 methods, each calling the next", decoder, appendedMethods(crafted::methodChain(60)), nullptr},
        {"3000 methods, each calling the next through getattr", decoder,
         appendedMethods(crafted::methodChain(
             3000, [](int k) { return "getattr(self, \"a" + std::to_string(k) + "\")"; })),
         "definitions one inside another"},
        {"3000 methods, each naming the next in two literals, one an octal escape", decoder,
         appendedMethods(crafted::methodChain(
             3000, [](int k) { return "getattr(self, \"\\141\" '" + std::to_string(k) + "')"; })),
         "definitions one inside another"},
        {"100 classes, each naming the next only in a string annotation", decoder,
         [&](auto& e) {
             appendedMethods(crafted::kFirstNamedClassCalled)(e);
             e.push_back({"model/code/__torch__/m.py", crafted::classesNamedInStrings(100)});
         },
         "definitions one inside another"},
        {"a string of 100000 adjacent literals naming a class 100000 modules deep", decoder,
         [&](auto& e) {
             std::string literals = "\"__torch__\"";
             // 100000 adjacent string literals, which must be counted as items even though they
             // join into one string.
             for (int i = 0; i < 100000; ++i) literals += " \".a\"";
             appendedCode("    x = (" + literals + ")\n    return 0\n")(e);
         },
         "more than 1024 operators or items"},
        {"100 functions, each in a module of its own and calling the next", decoder,
         [&](auto& e) {
             for (int k = 0; k < 100; ++k) {
                 // Modules m0 to m99 each define f, which calls f of the next module, so the chain
                 // of calls runs through 100 files.
                 e.push_back(
                     {"model/code/__torch__/m" + std::to_string(k) + ".py",
                      "def f(x: int) -> int:\n  return __torch__.m" + std::to_string(k + 1) + ".f(x)\n"});
             }
         },
         "definitions one inside another"},
        {"100 classes, each holding the next", decoder,
         [&](auto& e) {
             std::string classes;
             for (int k = 0; k < 100; ++k) {
                 // Each class from C0 to C99 declares an attribute typed as the next class.
                 classes += "class C" + std::to_string(k) +
                            "(Module):\n  __parameters__ = []\n  __buffers__ = []\n" +
                            "  training : bool\n  c : __torch__.classes.C" + std::to_string(k + 1) + "\n";
             }
             e.push_back({"model/code/__torch__/classes.py", classes});
         },
         "definitions one inside another"},
        {"a version record of 40 digits", decoder,
         [&](auto& e) { entryNamed(e, "model/version").data = std::string(40, '3'); },
         "longer than a version"},
        {"a .data/version record that is no number", decoder,
         [&](auto& e) {
             // A version record under .data that holds no digits.
             e.push_back({"model/.data/version", "x\n"});
         },
         "holds no version"},
        {"a version record that inflates to 100 MB", decoder,
         [&](auto& e) {
             // 100 MiB of zeros followed by a 3, deflated, so the record is small in the archive
             // but large once inflated.
             entryNamed(e, "model/version") = {"model/version", std::string(100 << 20, '0') + "3", true};
         },
         "inflate to more than"},
        {"an entry no one reads that inflates to 100 MB", decoder,
         [&](auto& e) {
             // An entry that nothing reads must still be refused for what it inflates to.
             e.push_back({"model/extra/junk", std::string(100 << 20, '0'), true});
         },
         "inflate to more than"},
        {"code that runs while loading", decoder,
         [&](auto& e) {
             // A __setstate__ method would run while the model loads, so its presence alone is
             // refused.
             entryNamed(e, code).data += "\n  def __setstate__(self, state: int) -> None:\n    pass\n";
         },
         "__setstate__"},
        {"a legacy model.json", decoder,
         [&](auto& e) {
             // The name differs only in case from model.json.
             e.push_back({"model/Model.json", "{}"});
         },
         "old format"},
        {"a float attribute that is NaN", encoder,
         [&](auto& e) {
             std::string& pickle = entryNamed(e, "model/data.pkl").data;
             // Finds the float opcode G that follows the attribute name bonus and its memo store.
             const auto at = pickle.find(std::string("bonusr\xb4\x02\x00\x00G", 11));
             // A failed ASSERT returns from the lambda, so the replace never runs on a pickle that
             // lacks the pattern.
             ASSERT_NE(at, std::string::npos);
             // at + 11 is the first byte after G, so the replace overwrites exactly the 8-byte
             // float.
             pickle.replace(at + 11, 8, nan);
         },
         "not finite (NaN)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from freshly read entries, so no change carries over into the next
        // case.
        std::vector<Entry> entries = committedEntries(c.model);
        c.craft(entries);
        const double start = quillet::test::processorSeconds();
        // The crafted entries are written as a new archive, with the true recorded sizes.
        const auto fault = check(makeArchive(entries).bytes);
        // 15 seconds of processor time, scaled under the address sanitizer, bounds even the
        // largest crafted case.
        EXPECT_LT(quillet::test::processorSeconds() - start, 15.0 * kZipCheckSlowdown);
        if (c.mentions == nullptr) {
            EXPECT_EQ(fault, std::nullopt);
        } else {
            EXPECT_NE(fault.value_or("").find(c.mentions), std::string::npos) << fault.value_or("accepted");
        }
    }
}

}  // namespace
