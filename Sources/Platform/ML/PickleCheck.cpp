#include "Platform/ML/PickleCheck.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

namespace platform::ml::detail {

namespace {

// A pickle that needs more than these is no model's.
constexpr std::size_t kMaxStack = 1u << 20;
constexpr std::size_t kMaxMemo = 1u << 20;
// LibTorch builds and frees nested values by recursion: a million levels overflow its stack. Model
// data nests a few dozen levels deep.
constexpr std::size_t kMaxDepth = 1000;
constexpr std::uint32_t kMaxContainers = 1u << 21;
constexpr std::size_t kMaxRank = 64;
// A type name that restores a container's element type is parsed by recursion, one level a bracket.
constexpr std::size_t kMaxTypeName = 4096;
constexpr int kMaxTypeNesting = 32;

// What building a value costs LibTorch, roughly and on the generous side: its slot on the stack or in a
// container, and the object behind it.
constexpr std::uint64_t kSlotBytes = 16;
constexpr std::uint64_t kObjectBytes = 64;

// Bytes per element of LibTorch's scalar types by their number, as storages name them (0 for a type
// that no storage is saved with).
constexpr std::uint64_t kScalarTypeBytes[] = {1, 1, 2, 4, 8, 2, 4, 8, 4, 8, 16, 1, 1, 1, 4, 2, 1, 1};

std::optional<std::int64_t> scalarTypeOfStorage(std::string_view name) {
    static constexpr std::string_view names[] = {
        "ByteStorage",        "CharStorage",         "ShortStorage",         "IntStorage",
        "LongStorage",        "HalfStorage",         "FloatStorage",         "DoubleStorage",
        "ComplexHalfStorage", "ComplexFloatStorage", "ComplexDoubleStorage", "BoolStorage",
        "QInt8Storage",       "QUInt8Storage",       "QInt32Storage",        "BFloat16Storage",
        "QUInt4x2Storage",    "QUInt2x4Storage"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (names[i] == name) return static_cast<std::int64_t>(i);
    }
    return std::nullopt;
}

// What a GLOBAL names and its REDUCE or BUILD then does.
enum class Functor : std::uint8_t {
    rebuildTensor,
    specialisedList,
    restoreTypeTag,
    orderedDict,
    device,
    object
};

constexpr std::uint32_t kNoNode = UINT32_MAX;

// Sixteen bytes, copied freely: a pickle of a model pushes a value for each of its numbers, and memory
// first touched costs more than the walk itself.
struct Value {
    enum class Kind : std::uint8_t {
        none,
        boolean,
        integer,
        floating,
        text,
        tuple,
        list,
        dict,
        object,
        tensor,
        functor,
        // Values of the stack folded together (see Walker::fold).
        run
    };

    Value() = default;
    explicit Value(Kind kind, std::int64_t number = 0) : kind(kind), number(number) {}

    Kind kind = Kind::none;
    // A functor's Functor; a storage's or tensor's bytes per element; how many levels of a tuple's items
    // are kept, at most two (enough for a storage's id and a tensor's arguments, so that values never
    // nest here however deep the pickle nests them), none when 0; for a run, kNonKeyAtEven/kNonKeyAtOdd.
    std::uint8_t detail = 0;
    // A container (tuple, list, dict, object): its node in the graph of what holds what. Copies from the
    // memo name the same node, as they name the same value in LibTorch.
    std::uint32_t node = kNoNode;
    // An integer; a tensor's storage element count; how many values a run holds; or two 32-bit halves: a
    // text's offset in the pickle and length, a kept tuple's first item in the kept items and count.
    std::int64_t number = 0;
};
static_assert(sizeof(Value) == 16);

using Kind = Value::Kind;

// A kept tuple's number when its items were folded.
constexpr std::int64_t kFoldedItems = -1;

// A run holds a value that cannot key a dict at an even or an odd distance from its first.
constexpr std::uint8_t kNonKeyAtEven = 1;
constexpr std::uint8_t kNonKeyAtOdd = 2;

std::int64_t halves(std::uint64_t low, std::uint64_t high) {
    return static_cast<std::int64_t>(high << 32 | low);
}
std::uint32_t lowHalf(const Value& value) {
    return static_cast<std::uint32_t>(value.number);
}
std::uint32_t highHalf(const Value& value) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.number) >> 32);
}

// LibTorch hashes a dict's keys, which only these are fit for.
bool canKey(Kind kind) {
    return kind == Kind::text || kind == Kind::integer || kind == Kind::floating || kind == Kind::boolean ||
           kind == Kind::tensor;
}

std::uint64_t littleEndian(const unsigned char* at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) value = value << 8 | at[i];
    return value;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Thrown where a walk that folds runs would need a value it folded; the pickle is then walked again
// keeping every value. Only a pickle that takes values from below its last mark, or takes apart what a
// long list of plain values left, does so; no model's does.
struct NeedsEveryValue {};

// Folding: once they lie below the last kExactTail entries above the last mark, plain values (any but a
// container) are folded into runs that keep only how many they are and whether one could not key a dict,
// all that closing the mark needs, unless it makes a tuple: its items are then not kept, and the walk
// needs every value if something reads them. Marks count both the values (as LibTorch counts them) and
// the entries of the stack below them.
class Walker {
  public:
    Walker(std::string_view pickle, const RecordSize& recordSize, std::uint64_t allocation,
           std::uint64_t limit, bool finiteFloats, bool foldRuns)
        : data_(reinterpret_cast<const unsigned char*>(pickle.data())),
          size_(pickle.size()),
          recordSize_(recordSize),
          finiteFloats_(finiteFloats),
          foldRuns_(foldRuns),
          allocation_(allocation),
          limit_(limit) {}

    std::uint64_t allocation() const { return allocation_; }

    std::optional<std::string> run() {
        if (size_ < 2 || data_[0] != 0x80 || data_[1] != 2)
            return std::string("does not start with protocol 2");
        // Texts and kept items are found by 32-bit offsets; a model's pickle is far smaller.
        if (size_ > UINT32_MAX) return std::string("is larger than any model's pickle");
        at_ = 2;
        while (at_ < size_) {
            start_ = at_;
            const unsigned char code = data_[at_++];
            if (code == '.') {
                if (values_ != 1) return fault("stops with " + std::to_string(values_) + " values");
                return nestingFault();
            }
            if (auto problem = step(code)) return problem;
            if (allocation_ > limit_) {
                return fault("makes loading allocate more than " + std::to_string(limit_ >> 20) + " MB");
            }
        }
        return std::string("ends without its STOP opcode");
    }

  private:
    struct Mark {
        std::size_t values;   // on the stack when it was set, as LibTorch counts them
        std::size_t entries;  // of stack_ then
        std::size_t folded;   // folded_ then, given back when it is closed
    };

    std::string fault(const std::string& what) const { return what + " at byte " + std::to_string(start_); }
    std::optional<std::string> cannotFollow(const std::string& what) const {
        return fault("has " + what + ", which no model's pickle has");
    }

    bool take(std::size_t count, const unsigned char*& out) {
        if (size_ - at_ < count) return false;
        out = data_ + at_;
        at_ += count;
        return true;
    }

    std::optional<std::string> push(const Value& value) {
        if (values_ >= kMaxStack)
            return fault("needs more than " + std::to_string(kMaxStack) + " values on its stack");
        allocation_ += kSlotBytes;
        stack_.push_back(value);
        ++values_;
        if (foldRuns_ && stack_.size() - folded_ >= 2 * kExactTail) fold();
        return std::nullopt;
    }

    // Folds the plain entries above folded_ and below the last kExactTail into runs, never across the
    // last mark, so that a mark always falls between entries.
    void fold() {
        const std::size_t floor = marks_.empty() ? 0 : marks_.back().entries;
        const std::size_t end = stack_.size() - kExactTail;
        const auto plain = [](const Value& value) {
            return value.node == kNoNode && value.kind != Kind::run;
        };
        std::size_t out = folded_;
        for (std::size_t i = folded_; i < end; ++i) {
            const Value value = stack_[i];
            if (plain(value) && out > floor && stack_[out - 1].kind == Kind::run) {
                Value& run = stack_[out - 1];
                if (!canKey(value.kind)) run.detail |= run.number % 2 == 0 ? kNonKeyAtEven : kNonKeyAtOdd;
                ++run.number;
                continue;
            }
            if (plain(value) && plain(stack_[i + 1])) {
                Value run{Kind::run, 1};
                run.detail = canKey(value.kind) ? 0 : kNonKeyAtEven;
                stack_[out++] = run;
                continue;
            }
            stack_[out++] = value;
        }
        std::move(stack_.begin() + static_cast<std::ptrdiff_t>(end), stack_.end(),
                  stack_.begin() + static_cast<std::ptrdiff_t>(out));
        stack_.resize(stack_.size() - (end - out));
        folded_ = out;
    }

    // The top `count` entries, each one value (taken from a run, a value is no longer known).
    std::span<Value> exactTop(std::size_t count) {
        if (stack_.size() < count) throw NeedsEveryValue{};
        const std::span<Value> top(stack_.end() - static_cast<std::ptrdiff_t>(count), stack_.end());
        for (const Value& value : top) {
            if (value.kind == Kind::run) throw NeedsEveryValue{};
        }
        return top;
    }
    // Drops the entries from `entry` on, `values` values in all.
    void dropFrom(std::size_t entry, std::size_t values) {
        stack_.resize(entry);
        values_ -= values;
        folded_ = std::min(folded_, entry);
        // Entries below a mark that values were taken from no longer fall where the mark says.
        if (foldRuns_ && !marks_.empty() && values_ < marks_.back().values) throw NeedsEveryValue{};
    }

    // The entries above the last mark, which is dropped (and the entries with it by closeMark); nothing
    // when there is no mark or it lies above the stack (LibTorch would read outside its stack).
    std::optional<Mark> openMark() {
        if (marks_.empty() || marks_.back().values > values_) return std::nullopt;
        const Mark mark = marks_.back();
        marks_.pop_back();
        return mark;
    }
    std::span<const Value> entriesAbove(const Mark& mark) const {
        return {stack_.begin() + static_cast<std::ptrdiff_t>(mark.entries), stack_.end()};
    }
    void closeMark(const Mark& mark) {
        folded_ = std::min(folded_, mark.folded);
        dropFrom(mark.entries, values_ - mark.values);
    }

    // `holder` (a container, else made one) now also holds `items`, `values` values in all.
    std::optional<std::string> hold(Value& holder, std::span<const Value> items, std::size_t values) {
        allocation_ =
            saturatingAdd(allocation_, values * (holder.kind == Kind::dict ? 2 : 1) * kSlotBytes * 2);
        if (holder.node == kNoNode) {
            if (nodes_ >= kMaxContainers)
                return fault("holds more than " + std::to_string(kMaxContainers) + " containers");
            holder.node = nodes_++;
        }
        for (const auto& item : items) {
            if (item.node == kNoNode) continue;
            if (edges_.size() >= kMaxContainers) {
                return fault("holds more than " + std::to_string(kMaxContainers) + " containers");
            }
            edges_.emplace_back(holder.node, item.node);
        }
        return std::nullopt;
    }
    // A list or dict of the values above `mark`, which replaces them.
    std::optional<std::string> pushContainer(Kind kind, const Mark& mark) {
        Value value{kind};
        if (auto problem = hold(value, entriesAbove(mark), values_ - mark.values)) return problem;
        allocation_ += kObjectBytes;
        closeMark(mark);
        return push(value);
    }
    std::optional<std::string> pushEmpty(Kind kind) {
        Value value{kind};
        if (auto problem = hold(value, {}, 0)) return problem;
        allocation_ += kObjectBytes;
        return push(value);
    }
    // A tuple of the entries from `first` on, `values` values in all, which replaces them. Its items are
    // kept only when each entry is one value; else a walk that needs them starts again.
    std::optional<std::string> pushTuple(std::size_t first, std::size_t values) {
        const std::span<const Value> items(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
        Value value{Kind::tuple};
        if (auto problem = hold(value, items, values)) return problem;
        allocation_ += kObjectBytes;
        std::uint8_t levels = 0;
        for (const auto& item : items) {
            if (item.kind == Kind::tuple) levels = std::max(levels, item.detail);
        }
        if (levels < 2) {
            value.detail = static_cast<std::uint8_t>(levels + 1);
            if (items.size() == values) {
                value.number = halves(kept_.size(), values);
                kept_.insert(kept_.end(), items.begin(), items.end());
            } else {
                value.number = kFoldedItems;
            }
        }
        dropFrom(first, values);
        return push(value);
    }

    // A tuple's items, when they were kept.
    std::optional<std::span<const Value>> itemsOf(const Value& value) const {
        if (value.kind == Kind::tuple && value.number == kFoldedItems) throw NeedsEveryValue{};
        return keptItems(value);
    }
    std::optional<std::span<const Value>> keptItems(const Value& value) const {
        if (value.kind != Kind::tuple || value.detail == 0 || value.number == kFoldedItems)
            return std::nullopt;
        return std::span<const Value>(kept_).subspan(lowHalf(value), highHalf(value));
    }
    std::string_view textOf(const Value& value) const {
        return {reinterpret_cast<const char*>(data_) + lowHalf(value), highHalf(value)};
    }
    // The memo may name a tuple again; its items stay kept.
    void pin(const Value& value) {
        if (keptItems(value)) pinned_ = std::max<std::size_t>(pinned_, lowHalf(value) + highHalf(value));
    }
    // A tuple that nothing holds any more. Kept items are freed from the end only, and only where they are
    // known to be a dead tuple's: its own, then those of each tuple it held whose items end where the freed
    // ones begin. Items further down may be a live tuple's (one a type tag gave back, or one that lies below
    // a copy fetched from the memo), and none below the memo's are freed.
    void release(const Value& value) {
        const auto items = keptItems(value);
        if (!items || lowHalf(value) + highHalf(value) != kept_.size()) return;
        std::size_t end = lowHalf(value);
        for (auto item = items->rbegin(); item != items->rend(); ++item) {
            if (keptItems(*item) && lowHalf(*item) + highHalf(*item) == end) end = lowHalf(*item);
        }
        kept_.resize(std::max(end, pinned_));
    }

    std::optional<std::string> step(unsigned char code) {
        const unsigned char* argument = nullptr;
        switch (code) {
            case '(':
                if (marks_.size() >= kMaxStack) return fault("needs too many marks");
                marks_.push_back({values_, stack_.size(), folded_});
                folded_ = stack_.size();
                return std::nullopt;
            case 'N':
                return push(Value{});
            case 0x88:
                return push(Value{Kind::boolean, 1});
            case 0x89:
                return push(Value{Kind::boolean, 0});
            case 'K':
            case 'M':
            case 'J': {
                const std::size_t width = code == 'K' ? 1 : code == 'M' ? 2 : 4;
                if (!take(width, argument)) return ends();
                const std::uint64_t raw = littleEndian(argument, width);
                const std::int64_t number = code == 'J'
                                                ? static_cast<std::int32_t>(static_cast<std::uint32_t>(raw))
                                                : static_cast<std::int64_t>(raw);
                return push(Value{Kind::integer, number});
            }
            case 0x8a: {  // LONG1: LibTorch reads only 8-byte ones
                if (!take(1, argument)) return ends();
                if (*argument != 8)
                    return cannotFollow("a long integer of " + std::to_string(*argument) + " bytes");
                if (!take(8, argument)) return ends();
                return push(Value{Kind::integer, static_cast<std::int64_t>(littleEndian(argument, 8))});
            }
            case 'G': {
                if (!take(8, argument)) return ends();
                std::uint64_t bits = 0;
                for (int i = 0; i < 8; ++i) bits = bits << 8 | argument[i];  // big-endian
                const double value = std::bit_cast<double>(bits);
                if (finiteFloats_ && !std::isfinite(value)) {
                    return fault(std::string("holds a number that is not finite (") +
                                 (std::isnan(value) ? "NaN"
                                  : value > 0       ? "inf"
                                                    : "-inf") +
                                 ")");
                }
                return push(Value{Kind::floating});
            }
            case 'X': {
                if (!take(4, argument)) return ends();
                const std::uint64_t length = littleEndian(argument, 4);
                if (length > size_ - at_) {
                    return fault("gives a length of " + std::to_string(length) + " bytes where " +
                                 std::to_string(size_ - at_) + " remain");
                }
                const Value value{Kind::text, halves(at_, length)};
                at_ += length;
                allocation_ += kObjectBytes + length;
                return push(value);
            }
            case 'c': {
                std::string_view names[2];
                for (auto& name : names) {
                    const void* end = std::memchr(data_ + at_, '\n', size_ - at_);
                    if (end == nullptr) return ends();
                    const auto stop =
                        static_cast<std::size_t>(static_cast<const unsigned char*>(end) - data_);
                    name = {reinterpret_cast<const char*>(data_ + at_), stop - at_};
                    at_ = stop + 1;
                }
                return global(names[0], names[1]);
            }
            case ')':
                return pushTuple(stack_.size(), 0);
            case ']':
                return pushEmpty(Kind::list);
            case '}':
                return pushEmpty(Kind::dict);
            case 't': {
                const auto mark = openMark();
                if (!mark) return unmarked();
                folded_ = std::min(folded_, mark->folded);
                return pushTuple(mark->entries, values_ - mark->values);
            }
            case 0x85:
            case 0x86:
            case 0x87: {
                const std::size_t count = static_cast<std::size_t>(code - 0x84);
                if (values_ < count) return shortStack();
                exactTop(count);
                return pushTuple(stack_.size() - count, count);
            }
            case 'l': {
                const auto mark = openMark();
                if (!mark) return unmarked();
                return pushContainer(Kind::list, *mark);
            }
            case 'd': {
                const auto mark = openMark();
                if (!mark) return unmarked();
                if (auto problem = keysFault(entriesAbove(*mark), values_ - mark->values)) return problem;
                return pushContainer(Kind::dict, *mark);
            }
            case 'e':
            case 'u': {
                // The container lies just below the mark, and stays on the stack.
                if (marks_.empty() || marks_.back().values == 0 || marks_.back().values > values_)
                    return unmarked();
                const Kind wanted = code == 'e' ? Kind::list : Kind::dict;
                if (stack_[marks_.back().entries - 1].kind != wanted) {
                    return fault(code == 'e' ? "appends to what is not a list"
                                             : "sets items of what is not a dict");
                }
                const Mark mark = *openMark();
                const std::size_t values = values_ - mark.values;
                if (code == 'u') {
                    if (auto problem = keysFault(entriesAbove(mark), values)) return problem;
                }
                auto problem = hold(stack_[mark.entries - 1], entriesAbove(mark), values);
                closeMark(mark);
                return problem;
            }
            case 's': {
                if (values_ < 3) return shortStack();
                const auto top = exactTop(3);
                if (top[0].kind != Kind::dict) return fault("sets an item of what is not a dict");
                if (auto problem = keysFault(top.last(2), 2)) return problem;
                auto problem = hold(top[0], top.last(2), 2);
                dropFrom(stack_.size() - 2, 2);
                return problem;
            }
            case 'q':
            case 'r': {
                const std::size_t width = code == 'q' ? 1 : 4;
                if (!take(width, argument)) return ends();
                const std::uint64_t key = littleEndian(argument, width);
                if (values_ == 0) return shortStack();
                // LibTorch's memo is an array: a key past its end fills the gap, a gigabyte for a four-byte
                // key. Picklers number their entries in order.
                if (key > memo_.size()) {
                    return fault("stores memo entry " + std::to_string(key) + " where " +
                                 std::to_string(memo_.size()) + " exist");
                }
                const Value& value = exactTop(1)[0];
                pin(value);
                if (key == memo_.size()) {
                    if (memo_.size() >= kMaxMemo)
                        return fault("needs more than " + std::to_string(kMaxMemo) + " memo entries");
                    allocation_ += kSlotBytes * 2;
                    memo_.push_back(value);
                } else {
                    memo_[key] = value;
                }
                return std::nullopt;
            }
            case 'h':
            case 'j': {
                const std::size_t width = code == 'h' ? 1 : 4;
                if (!take(width, argument)) return ends();
                const std::uint64_t key = littleEndian(argument, width);
                if (key >= memo_.size())
                    return fault("fetches memo entry " + std::to_string(key) + " that was never stored");
                return push(memo_[key]);
            }
            case 0x81: {  // NEWOBJ: LibTorch drops the empty argument tuple and keeps the class
                if (values_ == 0) return shortStack();
                const Value dropped = exactTop(1)[0];
                dropFrom(stack_.size() - 1, 1);
                release(dropped);
                return std::nullopt;
            }
            case 'R':
            case 'b':
                return reduce();
            case 'Q':
                return persistentId();
            default:
                return fault("holds opcode " + std::to_string(code) + ", which LibTorch does not read");
        }
    }

    std::optional<std::string> ends() const { return fault("ends inside an opcode"); }
    std::optional<std::string> shortStack() const { return fault("takes more values than its stack holds"); }
    std::optional<std::string> unmarked() const {
        return fault("closes a mark that was never set or lies above the stack");
    }

    // LibTorch fills its dicts in pairs, reading one past the stack for an odd count, and hashes keys.
    // `items` are entries, `values` values in all.
    std::optional<std::string> keysFault(std::span<const Value> items, std::size_t values) const {
        if (values % 2 != 0) return fault("gives a dict a key without its value");
        std::uint64_t distance = 0;  // of an entry's first value from the first item
        for (const Value& item : items) {
            const bool unfit = item.kind == Kind::run
                                   ? (item.detail & (distance % 2 == 0 ? kNonKeyAtEven : kNonKeyAtOdd)) != 0
                                   : distance % 2 == 0 && !canKey(item.kind);
            if (unfit) return fault("keys a dict by a container");
            distance += item.kind == Kind::run ? static_cast<std::uint64_t>(item.number) : 1;
        }
        return std::nullopt;
    }

    // What LibTorch does for a GLOBAL: a storage type becomes its scalar type's number; a known function
    // or a class of the program becomes a functor that REDUCE or BUILD later calls.
    std::optional<std::string> global(std::string_view module, std::string_view name) {
        Value value{Kind::functor};
        if (module == "torch") {
            if (const auto type = scalarTypeOfStorage(name)) return push(Value{Kind::integer, *type});
            if (name == "device") {
                value.detail = static_cast<std::uint8_t>(Functor::device);
                return push(value);
            }
            return cannotFollow("the global torch." + std::string(name));
        }
        Functor functor = Functor::object;
        if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
            functor = Functor::rebuildTensor;
        } else if (module == "torch.jit._pickle" &&
                   (name == "build_intlist" || name == "build_tensorlist" || name == "build_doublelist" ||
                    name == "build_boollist")) {
            functor = Functor::specialisedList;
        } else if (module == "torch.jit._pickle" && name == "restore_type_tag") {
            functor = Functor::restoreTypeTag;
        } else if (module == "collections" && name == "OrderedDict") {
            functor = Functor::orderedDict;
        } else if (module.starts_with("__torch__")) {
            functor = Functor::object;
        } else {
            return cannotFollow("the global " + std::string(module) + "." + std::string(name));
        }
        value.detail = static_cast<std::uint8_t>(functor);
        allocation_ += kObjectBytes;
        return push(value);
    }

    // REDUCE and BUILD alike: the functor below the top is called with the top.
    std::optional<std::string> reduce() {
        if (values_ < 2) return shortStack();
        const auto top = exactTop(2);
        if (top[0].kind != Kind::functor) return cannotFollow("a call of what is not a global");
        const auto functor = static_cast<Functor>(top[0].detail);
        const Value argument = top[1];
        dropFrom(stack_.size() - 2, 2);
        const auto items = itemsOf(argument);
        switch (functor) {
            case Functor::rebuildTensor: {
                auto problem = rebuildTensor(items);
                release(argument);
                return problem;
            }
            case Functor::specialisedList:
                if (!items || items->empty() || (*items)[0].kind != Kind::list)
                    return cannotFollow("a list built from no list");
                {
                    const Value list = (*items)[0];
                    release(argument);
                    return push(list);
                }
            case Functor::restoreTypeTag: {
                if (!items || items->size() < 2 || (*items)[1].kind != Kind::text) {
                    return cannotFollow("a type tag without its type");
                }
                const std::string_view type = textOf((*items)[1]);
                int depth = 0;
                int deepest = 0;
                for (const char c : type) {
                    depth += c == '[' || c == '(' ? 1 : c == ']' || c == ')' ? -1 : 0;
                    deepest = std::max(deepest, depth);
                }
                if (type.size() > kMaxTypeName || deepest > kMaxTypeNesting)
                    return fault("names a type nested too deep");
                // The value it tags, a tuple among them, stays: nothing is released.
                return push((*items)[0]);
            }
            case Functor::orderedDict:
                release(argument);
                return push(Value{});
            case Functor::device:
                if (!items || items->empty() || (*items)[0].kind != Kind::text)
                    return cannotFollow("a device without its name");
                release(argument);
                return push(Value{Kind::object});
            case Functor::object: {
                // A class of the program, made from its state (a dict of its attributes).
                Value object{Kind::object};
                if (auto problem = hold(object, std::span(&argument, 1), 1)) return problem;
                allocation_ += kObjectBytes;
                release(argument);
                return push(object);
            }
        }
        return std::nullopt;
    }

    // ("storage", scalar type, key, location, element count): LibTorch reads the record of that key
    // whole, once for each time it is named, and makes a tensor over it of the count given.
    std::optional<std::string> persistentId() {
        if (values_ == 0) return shortStack();
        const Value id = exactTop(1)[0];
        dropFrom(stack_.size() - 1, 1);
        const auto items = itemsOf(id);
        if (!items || items->size() < 5) return cannotFollow("a persistent id of another form");
        const auto& item = *items;
        if (item[0].kind != Kind::text || textOf(item[0]) != "storage" || item[1].kind != Kind::integer ||
            item[2].kind != Kind::text || item[3].kind != Kind::text || item[4].kind != Kind::integer) {
            return cannotFollow("a persistent id of another form");
        }
        if (item[1].number < 0 || item[1].number >= static_cast<std::int64_t>(std::size(kScalarTypeBytes))) {
            return fault("gives a storage an unknown type");
        }
        const std::uint64_t bytesPerElement = kScalarTypeBytes[item[1].number];
        const std::string key(textOf(item[2]));
        const std::int64_t count = item[4].number;
        release(id);
        if (count < 0) return fault("gives storage '" + key + "' a negative element count");
        if (count > 0) {
            const auto available = recordSize_(key);
            if (!available) return fault("names storage '" + key + "', which the archive does not hold");
            if (static_cast<std::uint64_t>(count) > *available / bytesPerElement) {
                return fault("gives storage '" + key + "' " + std::to_string(count) + " elements of " +
                             std::to_string(bytesPerElement) + " bytes, but its record holds " +
                             std::to_string(*available) + " bytes");
            }
            allocation_ = saturatingAdd(allocation_, *available);
        }
        allocation_ += kObjectBytes * 4;
        Value storage{Kind::tensor, count};
        storage.detail = static_cast<std::uint8_t>(bytesPerElement);
        return push(storage);
    }

    // (storage, offset, sizes, strides, requires_grad, hooks[, math bits]): LibTorch sets the view as
    // given, so one that reaches past its storage reads memory that is not its own.
    std::optional<std::string> rebuildTensor(const std::optional<std::span<const Value>>& arguments) {
        if (!arguments || arguments->size() < 6 || arguments->size() > 7 ||
            (*arguments)[0].kind != Kind::tensor || (*arguments)[1].kind != Kind::integer ||
            (*arguments)[4].kind != Kind::boolean) {
            return cannotFollow("a tensor rebuilt from other arguments");
        }
        const auto& items = *arguments;
        const auto numbers = [this](const Value& value) -> std::optional<std::vector<std::int64_t>> {
            const auto items = itemsOf(value);
            if (!items) return std::nullopt;
            std::vector<std::int64_t> out;
            for (const auto& item : *items) {
                if (item.kind != Kind::integer) return std::nullopt;
                out.push_back(item.number);
            }
            return out;
        };
        const auto sizes = numbers(items[2]);
        const auto strides = numbers(items[3]);
        if (!sizes || !strides) return cannotFollow("a tensor whose sizes or strides are not numbers");
        if (sizes->size() != strides->size()) {
            return fault("gives a tensor " + std::to_string(sizes->size()) + " sizes but " +
                         std::to_string(strides->size()) + " strides");
        }
        if (sizes->size() > kMaxRank)
            return fault("gives a tensor " + std::to_string(sizes->size()) + " dimensions");
        const std::int64_t offset = items[1].number;
        const auto negative = [](std::int64_t n) { return n < 0; };
        if (offset < 0 || std::any_of(sizes->begin(), sizes->end(), negative) ||
            std::any_of(strides->begin(), strides->end(), negative)) {
            return fault("gives a tensor a negative offset, size or stride");
        }
        const std::int64_t storage = items[0].number;
        allocation_ += kObjectBytes * 4;
        if (std::find(sizes->begin(), sizes->end(), 0) == sizes->end()) {
            // The element furthest into the storage; each step stays far inside 128 bits, and the sum stops
            // growing once it is past the storage.
            const auto elements = static_cast<unsigned __int128>(storage);
            unsigned __int128 last = static_cast<std::uint64_t>(offset);
            for (std::size_t i = 0; i < sizes->size() && last < elements; ++i) {
                last += static_cast<unsigned __int128>((*sizes)[i] - 1) *
                        static_cast<std::uint64_t>((*strides)[i]);
            }
            if (last >= elements) {
                return fault("gives a tensor that reaches past its storage of " + std::to_string(storage) +
                             " elements");
            }
            // A view whose elements overlap (a stride of 0) holds more than its storage; whatever reads it
            // whole, as the non-finite check does, allocates all of them.
            unsigned __int128 count = 1;
            for (std::size_t i = 0; i < sizes->size() && count <= UINT64_MAX; ++i) {
                count *= static_cast<std::uint64_t>((*sizes)[i]);
            }
            count = std::min<unsigned __int128>(count, UINT64_MAX);
            if (count > elements) {
                const unsigned __int128 excess = (count - elements) * items[0].detail;
                allocation_ = saturatingAdd(
                    allocation_, excess > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(excess));
            }
        }
        Value tensor{Kind::tensor, storage};
        tensor.detail = items[0].detail;
        return push(tensor);
    }

    // The longest chain of containers holding containers, walked without recursion; a value that holds
    // itself is refused too (nothing in a model does, and LibTorch would never free it).
    std::optional<std::string> nestingFault() const {
        // What each node holds: children[first[node]] up to children[first[node + 1]].
        std::vector<std::uint32_t> first(std::size_t{nodes_} + 1, 0);
        for (const auto& edge : edges_) ++first[edge.first + 1];
        for (std::size_t node = 0; node < nodes_; ++node) first[node + 1] += first[node];
        std::vector<std::uint32_t> children(edges_.size());
        std::vector<std::uint32_t> filled(first.begin(), first.end() - 1);
        for (const auto& edge : edges_) children[filled[edge.first]++] = edge.second;

        enum : std::uint8_t { unseen, open, done };
        std::vector<std::uint8_t> state(nodes_, unseen);
        std::vector<std::uint32_t> depth(nodes_, 1);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> path;  // node, next child
        for (std::uint32_t root = 0; root < nodes_; ++root) {
            if (state[root] != unseen) continue;
            state[root] = open;
            path.emplace_back(root, first[root]);
            while (!path.empty()) {
                auto& [node, next] = path.back();
                if (next < first[node + 1]) {
                    const std::uint32_t child = children[next++];
                    if (state[child] == open) return std::string("holds a value that contains itself");
                    if (state[child] == unseen) {
                        state[child] = open;
                        path.emplace_back(child, first[child]);
                    }
                    continue;
                }
                for (std::uint32_t i = first[node]; i < first[node + 1]; ++i) {
                    depth[node] = std::max(depth[node], depth[children[i]] + 1);
                }
                if (depth[node] > kMaxDepth)
                    return "nests values more than " + std::to_string(kMaxDepth) + " levels deep";
                state[node] = done;
                path.pop_back();
            }
        }
        return std::nullopt;
    }

    // Plain values below these many entries above the last mark are folded into runs.
    static constexpr std::size_t kExactTail = 32;

    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::size_t start_ = 0;  // of the opcode being followed
    const RecordSize& recordSize_;
    bool finiteFloats_;
    bool foldRuns_;
    std::uint64_t allocation_;
    std::uint64_t limit_;
    std::uint32_t nodes_ = 0;                                     // containers met
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_;  // (holder, held) by node
    std::vector<Value> stack_;
    std::size_t values_ = 0;   // on the stack, as LibTorch counts them
    std::size_t folded_ = 0;   // entries of the stack below this were folded already, where they could be
    std::vector<Mark> marks_;  // kept apart from the values as LibTorch keeps them
    std::vector<Value> memo_;
    std::vector<Value> kept_;  // the items of kept tuples
    std::size_t pinned_ = 0;   // kept items below this may be named by the memo
};

}  // namespace

std::optional<std::string> pickleFault(std::string_view pickle, const RecordSize& recordSize,
                                       std::uint64_t& allocation, std::uint64_t allocationLimit,
                                       bool finiteFloats, PickleWalk way) {
    const auto walk = [&](bool foldRuns) {
        Walker walker(pickle, recordSize, allocation, allocationLimit, finiteFloats, foldRuns);
        auto fault = walker.run();
        allocation = walker.allocation();
        return fault;
    };
    if (way == PickleWalk::keepingEveryValue) return walk(false);
    try {
        return walk(true);
    } catch (const NeedsEveryValue&) {
        if (way == PickleWalk::foldingOnly) return std::string("needs a value it folded");
        return walk(false);
    }
}

}  // namespace platform::ml::detail
