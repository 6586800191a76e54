// The pickle walk folds what it will not look at again: folding must never change its answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/PickleCheck.hpp"
#include "Support/TempDir.hpp"
#include "Support/ZipEntries.hpp"

namespace pickle_walk_tests {

namespace fs = std::filesystem;
using platform::ml::detail::pickleFault;
using platform::ml::detail::PickleWalk;
using platform::ml::detail::RecordSize;

constexpr std::uint64_t kLimit = 64u << 20;

struct Walked {
    std::optional<std::string> fault;
    std::uint64_t allocation = 0;
};

Walked walk(const std::string& pickle, PickleWalk way, const RecordSize& records) {
    Walked walked;
    walked.fault = pickleFault(pickle, records, walked.allocation, kLimit, /*finiteFloats=*/true, way);
    return walked;
}

// Every storage key names a record of 4 KB but "9", which names none.
const RecordSize kRecords = [](const std::string& key) -> std::optional<std::uint64_t> {
    if (key == "9") return std::nullopt;
    return 4096;
};

std::string little(std::uint64_t value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}
std::string text(const std::string& value) {
    return "X" + little(value.size(), 4) + value;
}

// Pickles shaped as a model's (objects, dicts of attributes, tensors over storages, specialised lists,
// tagged dicts, long runs of numbers and texts, the memo), built as a list of opcodes so that damage can
// move, drop or repeat whole opcodes.
class Generator {
  public:
    explicit Generator(std::uint32_t seed) : random_(seed) {}

    std::vector<std::string> pickle() {
        ops_.clear();
        memo_ = 0;
        value(0);
        return ops_;
    }

    // Opcodes moved, dropped, repeated, or put where they do not belong.
    void damage(std::vector<std::string>& ops) {
        static const char* const loose[] = {"(", "t", "l", "d",    "e",    "u",    "s",
                                            "R", "b", "Q", "\x81", "\x85", "\x86", "\x87",
                                            ")", "]", "}", "N",    "\x88", "K\x05"};
        for (int n = 1 + below(3); n > 0 && !ops.empty(); --n) {
            const std::size_t at = static_cast<std::size_t>(below(static_cast<int>(ops.size())));
            switch (below(4)) {
                case 0:
                    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                case 1:
                    ops.insert(ops.begin() + static_cast<std::ptrdiff_t>(at), ops[at]);
                    break;
                case 2:
                    if (at + 1 < ops.size()) std::swap(ops[at], ops[at + 1]);
                    break;
                default:
                    ops.insert(ops.begin() + static_cast<std::ptrdiff_t>(at),
                               loose[below(static_cast<int>(std::size(loose)))]);
            }
        }
    }

  private:
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    void op(const std::string& code) { ops_.push_back(code); }
    // Past this many opcodes a pickle only closes what it opened, with plain values: nested long runs
    // would otherwise grow it without bound.
    static constexpr std::size_t kBudget = 4000;
    bool spent() const { return ops_.size() > kBudget; }
    // Mostly short, sometimes far longer than what the walk keeps unfolded.
    int length() { return below(5) == 0 ? 40 + below(400) : below(6); }
    void remember() {
        if (below(3) == 0) op("r" + little(memo_++, 4));
    }

    void plain(bool key) {
        switch (below(key ? 4 : 7)) {
            case 0:
                op("K" + little(static_cast<std::uint64_t>(below(256)), 1));
                break;
            case 1:
                op("J" + little(static_cast<std::uint64_t>(below(1 << 30)) - (1 << 29), 4));
                break;
            case 2:
                op("G" + std::string("\x3f\xf0\x00\x00\x00\x00\x00\x00", 8));
                break;
            case 3:
                op(text(std::string(static_cast<std::size_t>(below(5)), 'a')));
                break;
            case 4:
                op("N");
                break;
            case 5:
                op("\x89");
                break;
            default:
                op("\x8a\x08" + little(1234567890123, 8));
        }
        // A key that is no key, now and then.
        if (key && below(200) == 0) ops_.back() = "N";
    }

    void tensor() {
        op("ctorch._utils\n_rebuild_tensor_v2\n");
        op("(");
        op("(");
        op(text("storage"));
        op("ctorch\nFloatStorage\n");
        op(text(below(8) == 0 ? "9" : "0"));
        op(text("cpu"));
        op("K" + little(static_cast<std::uint64_t>(below(256)), 1));
        op("t");
        remember();
        op("Q");
        op("K\x00");
        const int rank = below(4);
        for (const char* shape : {"(", "("}) {
            op(shape);
            for (int i = 0; i < rank; ++i) op("K" + little(static_cast<std::uint64_t>(1 + below(6)), 1));
            op("t");
        }
        op("\x89");
        op("ccollections\nOrderedDict\n");
        op(")");
        op("R");
        op("t");
        remember();
        op("R");
    }

    void value(int depth) {
        const int kind = depth > 4 || spent() ? 0 : below(9);
        switch (kind) {
            case 1:  // a list, appended in a batch
                op("]");
                remember();
                op("(");
                for (int n = length(); n > 0; --n) value(depth + 1);
                op("e");
                break;
            case 2:  // a dict, set in a batch
                op("}");
                remember();
                op("(");
                for (int n = length(); n > 0; --n) {
                    plain(true);
                    value(depth + 1);
                }
                op("u");
                break;
            case 3:  // a tuple from a mark
                op("(");
                for (int n = length(); n > 0; --n) value(depth + 1);
                op("t");
                remember();
                break;
            case 4:  // an object of the program from the dict of its attributes
                op("c__torch__.m\nC\n");
                op(")");
                op("\x81");
                value(depth + 1);
                op("b");
                break;
            case 5:
                tensor();
                break;
            case 6:  // a specialised list
                op("ctorch.jit._pickle\nbuild_intlist\n");
                op("]");
                op("(");
                for (int n = length(); n > 0; --n) op("K\x07");
                op("e");
                op("\x85");
                op("R");
                break;
            case 7:  // a tagged dict
                op("ctorch.jit._pickle\nrestore_type_tag\n");
                value(depth + 1);
                op(text("Dict[int, float]"));
                op("\x86");
                op("R");
                break;
            case 8:  // one fetched from the memo
                if (memo_ > 0) {
                    op("j" + little(static_cast<std::uint64_t>(below(static_cast<int>(memo_))), 4));
                    break;
                }
                [[fallthrough]];
            default:
                plain(false);
                remember();
        }
    }

    std::mt19937 random_;
    std::vector<std::string> ops_;
    std::uint32_t memo_ = 0;
};

std::string joined(const std::vector<std::string>& ops) {
    std::string pickle("\x80\x02", 2);
    for (const auto& op : ops) pickle += op;
    return pickle + ".";
}

// Thousands of model-shaped pickles, whole and damaged: the walk that folds refuses and accepts exactly
// what the walk that keeps every value does, with the same estimate of what loading allocates, and it
// does so without walking again for most of them, long runs included.
TEST(PickleWalk, FoldingChangesNoAnswer) {
    Generator generator(20261214);
    int folded = 0;
    int accepted = 0;
    int refused = 0;
    constexpr int kPickles = 4000;
    for (int i = 0; i < kPickles; ++i) {
        auto ops = generator.pickle();
        if (i % 2 == 1) generator.damage(ops);
        const std::string pickle = joined(ops);
        const Walked every = walk(pickle, PickleWalk::keepingEveryValue, kRecords);
        const Walked folding = walk(pickle, PickleWalk::folding, kRecords);
        const Walked foldingOnly = walk(pickle, PickleWalk::foldingOnly, kRecords);
        ASSERT_EQ(folding.fault, every.fault) << "pickle " << i;
        ASSERT_EQ(folding.allocation, every.allocation) << "pickle " << i;
        if (foldingOnly.fault != "needs a value it folded") {
            ASSERT_EQ(foldingOnly.fault, every.fault) << "pickle " << i;
            ASSERT_EQ(foldingOnly.allocation, every.allocation) << "pickle " << i;
            ++folded;
        }
        ++(every.fault ? refused : accepted);
    }
    // The cases are worth something only if they reach both answers, mostly without a second walk.
    EXPECT_GT(accepted, kPickles / 10);
    EXPECT_GT(refused, kPickles / 10);
    EXPECT_GT(folded, kPickles * 9 / 10);
}

// Refusals that depend on values deep inside long runs are still made from the folded runs alone; what
// takes folded values apart again is answered by the second walk.
TEST(PickleWalk, RefusesFromFoldedRunsAsFromEveryValue) {
    const auto numbers = [](int pairs, int noneKeyAt, int noneValueAt) {
        std::string ops;
        for (int i = 0; i < pairs; ++i) {
            ops += i == noneKeyAt ? std::string("N") : "M" + little(static_cast<std::uint64_t>(i), 2);
            ops += i == noneValueAt ? std::string("N") : std::string("G\x3f\xf0\0\0\0\0\0\0", 9);
        }
        return ops;
    };
    const std::string proto("\x80\x02", 2);
    const struct {
        const char* name;
        std::string pickle;
        const char* mentions;  // nothing: accepted
        bool secondWalk;
    } cases[] = {
        {"a dict of 5000 pairs", proto + "}(" + numbers(5000, -1, -1) + "u.", nullptr, false},
        {"a dict of 5000 pairs, one of them keyed by None", proto + "}(" + numbers(5000, 4000, -1) + "u.",
         "keys a dict by a container", false},
        {"a dict of 5000 pairs, one of them None", proto + "}(" + numbers(5000, -1, 4001) + "u.", nullptr,
         false},
        {"a dict of 5000 pairs and a key", proto + "}(" + numbers(5000, -1, -1) + "K\x01u.",
         "a key without its value", false},
        {"a dict built from a mark over 5000 pairs, one keyed by None",
         proto + "(" + numbers(5000, 3, -1) + "d.", "keys a dict by a container", false},
        {"10000 values left on the stack", proto + numbers(5000, -1, -1) + ".", "stops with 10000 values",
         false},
        {"a tuple of 5000 texts",
         proto + "(" +
             [] {
                 std::string texts;
                 for (int i = 0; i < 5000; ++i) texts += text("line");
                 return texts;
             }() +
             "t.",
         nullptr, false},
        {"a storage's id of 5 values and 5000 more",
         proto + "(" + text("storage") + "ctorch\nFloatStorage\n" + text("0") + text("cpu") + "K\x04" +
             numbers(2500, -1, -1) + "tQ.",
         nullptr, true},
        {"5000 values, 500 pairs of them taken apart",
         proto + "(" + numbers(2500, -1, -1) + std::string(500, '\x86') + "t.", nullptr, true},
        {"a tuple of the last 3 of 5000 values above a list",
         proto + "](" + numbers(2500, 2499, -1) + "e" + numbers(2500, -1, -1) + "\x87.",
         "stops with 4999 values", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Walked every = walk(c.pickle, PickleWalk::keepingEveryValue, kRecords);
        const Walked folding = walk(c.pickle, PickleWalk::folding, kRecords);
        const Walked foldingOnly = walk(c.pickle, PickleWalk::foldingOnly, kRecords);
        if (c.mentions == nullptr) {
            EXPECT_EQ(every.fault, std::nullopt);
        } else {
            EXPECT_NE(every.fault.value_or("").find(c.mentions), std::string::npos)
                << every.fault.value_or("accepted");
        }
        EXPECT_EQ(folding.fault, every.fault);
        EXPECT_EQ(folding.allocation, every.allocation);
        if (c.secondWalk) {
            EXPECT_EQ(foldingOnly.fault, "needs a value it folded");
        } else {
            EXPECT_EQ(foldingOnly.fault, every.fault);
        }
    }
}

// A tensor's sizes are read from a tuple made long before the tensor, after other tuples were made and
// dropped: dropping them must not lose the items of one still on the stack, or a tensor of 60000 x 60000
// elements over a storage of 4 is read with the sizes of a tuple made later.
TEST(PickleWalk, DroppingATupleKeepsTheItemsOfOnesStillOnTheStack) {
    const std::string proto("\x80\x02", 2);
    const std::string hugeSizes =
        "M\x60\xea"
        "M\x60\xea\x86";
    const std::string storage = "(" + text("storage") + "ctorch\nFloatStorage\n" + text("0") + text("cpu") +
                                "K\x04tQ" + std::string("K\0", 2);
    const std::string rest =
        "K\x01K\x01\x86\x89"
        "ccollections\nOrderedDict\n)RtR";
    // (1,) stored in the memo, then a tensor whose sizes are made before a tuple of its copy is dropped.
    const std::string memoCopy = std::string("K\x01\x85q\0", 5) + "ctorch._utils\n_rebuild_tensor_v2\n(";
    const std::string dropCopy = std::string("h\0\x85\x81", 4);
    const struct {
        const char* name;
        std::string pickle;
    } cases[] = {
        {"sizes above a tuple of the memo's",
         proto + "(" + memoCopy + storage + hugeSizes + dropCopy + rest + "t."},
        {"sizes a type tag gave back", proto + "(" + memoCopy + storage +
                                           "ctorch.jit._pickle\nrestore_type_tag\n" + hugeSizes +
                                           text("Tuple[int, int]") + "\x86R" + dropCopy + rest + "t."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const PickleWalk way : {PickleWalk::keepingEveryValue, PickleWalk::folding}) {
            const std::string fault = walk(c.pickle, way, kRecords).fault.value_or("accepted");
            EXPECT_NE(fault.find("reaches past its storage"), std::string::npos) << fault;
        }
    }
}

// Every pickle of every committed model is walked folded, once, with the estimate of walking it keeping
// every value: the check of a model costs what its pickle's few containers cost, not its numbers.
TEST(PickleWalk, WalksEveryCommittedPickleOnceFolded) {
    int pickles = 0;
    for (const auto& file : fs::recursive_directory_iterator(fs::path(QUILLET_COMMITTED_MODELS))) {
        if (file.path().filename() != "model.pt") continue;
        const auto entries = quillet::test::zipEntries(quillet::test::readFile(file.path()));
        for (const auto& entry : entries) {
            if (!entry.name.ends_with(".pkl") && !entry.name.ends_with(".debug_pkl")) continue;
            SCOPED_TRACE(file.path().string() + ": " + entry.name);
            const std::string folder = entry.name.substr(0, entry.name.rfind('.')) + "/";
            const RecordSize records = [&](const std::string& key) -> std::optional<std::uint64_t> {
                for (const auto& record : entries) {
                    if (record.name == folder + key) return record.data.size();
                }
                return std::nullopt;
            };
            const bool data = entry.name.ends_with(".pkl");
            std::uint64_t everyAllocation = 0;
            std::uint64_t foldedAllocation = 0;
            EXPECT_EQ(pickleFault(entry.data, records, everyAllocation, kLimit, data,
                                  PickleWalk::keepingEveryValue),
                      std::nullopt);
            EXPECT_EQ(
                pickleFault(entry.data, records, foldedAllocation, kLimit, data, PickleWalk::foldingOnly),
                std::nullopt);
            EXPECT_EQ(foldedAllocation, everyAllocation);
            ++pickles;
        }
    }
    EXPECT_GT(pickles, 8);
}

}  // namespace pickle_walk_tests
