#include "Platform/ML/PickleCheck.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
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
        functor
    };

    Value() = default;
    explicit Value(Kind kind, std::int64_t number = 0) : kind(kind), number(number) {}

    Kind kind = Kind::none;
    Functor functor = Functor::object;
    // An integer; a tensor's storage element count.
    std::int64_t number = 0;
    std::shared_ptr<const std::string> text;
    // A tuple's items, kept two levels deep at most (enough for a storage's id and a tensor's arguments),
    // so that values never nest here however deep the pickle nests them.
    std::shared_ptr<const std::vector<Value>> items;
    std::uint8_t keptLevels = 0;
    // A storage's or tensor's bytes per element.
    std::uint8_t elementBytes = 0;
    // A container (tuple, list, dict, object): its node in the graph of what holds what. Copies from the
    // memo name the same node, as they name the same value in LibTorch.
    std::optional<std::uint32_t> node;
};

using Kind = Value::Kind;

std::uint64_t littleEndian(const unsigned char* at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) value = value << 8 | at[i];
    return value;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

class Walker {
  public:
    Walker(std::string_view pickle, const RecordSize& recordSize, std::uint64_t allocation,
           std::uint64_t limit, bool finiteFloats)
        : data_(reinterpret_cast<const unsigned char*>(pickle.data())),
          size_(pickle.size()),
          recordSize_(recordSize),
          finiteFloats_(finiteFloats),
          allocation_(allocation),
          limit_(limit) {}

    std::uint64_t allocation() const { return allocation_; }

    std::optional<std::string> run() {
        if (size_ < 2 || data_[0] != 0x80 || data_[1] != 2)
            return std::string("does not start with protocol 2");
        at_ = 2;
        while (at_ < size_) {
            start_ = at_;
            const unsigned char code = data_[at_++];
            if (code == '.') {
                if (stack_.size() != 1)
                    return fault("stops with " + std::to_string(stack_.size()) + " values");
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

    std::optional<std::string> push(Value value) {
        if (stack_.size() >= kMaxStack)
            return fault("needs more than " + std::to_string(kMaxStack) + " values on its stack");
        allocation_ += kSlotBytes;
        stack_.push_back(std::move(value));
        return std::nullopt;
    }
    std::optional<std::string> pushContainer(Kind kind, const std::vector<Value>& items) {
        Value value{kind};
        if (auto problem = hold(value, items)) return problem;
        allocation_ += kObjectBytes;
        return push(std::move(value));
    }
    // `holder` (a container, else made one) now also holds `items`.
    std::optional<std::string> hold(Value& holder, const std::vector<Value>& items) {
        allocation_ =
            saturatingAdd(allocation_, items.size() * (holder.kind == Kind::dict ? 2 : 1) * kSlotBytes * 2);
        if (!holder.node) {
            if (nodes_ >= kMaxContainers)
                return fault("holds more than " + std::to_string(kMaxContainers) + " containers");
            holder.node = nodes_++;
        }
        for (const auto& item : items) {
            if (!item.node) continue;
            if (edges_.size() >= kMaxContainers) {
                return fault("holds more than " + std::to_string(kMaxContainers) + " containers");
            }
            edges_.emplace_back(*holder.node, *item.node);
        }
        return std::nullopt;
    }
    std::optional<std::string> pushTuple(std::vector<Value> items) {
        Value value{Kind::tuple};
        if (auto problem = hold(value, items)) return problem;
        allocation_ += kObjectBytes;
        std::uint8_t levels = 0;
        for (const auto& item : items) levels = std::max(levels, item.keptLevels);
        if (levels < 2) {
            value.keptLevels = static_cast<std::uint8_t>(levels + 1);
            value.items = std::make_shared<const std::vector<Value>>(std::move(items));
        }
        return push(std::move(value));
    }
    // The values above the last mark, which is dropped; nothing when there is no mark or it lies above
    // the stack (LibTorch would read outside its stack).
    std::optional<std::vector<Value>> popToMark() {
        if (marks_.empty() || marks_.back() > stack_.size()) return std::nullopt;
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        std::vector<Value> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(mark)),
                                 std::make_move_iterator(stack_.end()));
        stack_.resize(mark);
        return items;
    }
    Value pop() {
        Value value = std::move(stack_.back());
        stack_.pop_back();
        return value;
    }

    std::optional<std::string> step(unsigned char code) {
        const unsigned char* argument = nullptr;
        switch (code) {
            case '(':
                if (marks_.size() >= kMaxStack) return fault("needs too many marks");
                marks_.push_back(stack_.size());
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
                Value value{Kind::text};
                value.text =
                    std::make_shared<const std::string>(reinterpret_cast<const char*>(data_ + at_), length);
                at_ += length;
                allocation_ += kObjectBytes + length;
                return push(std::move(value));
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
                return pushTuple({});
            case ']':
                return pushContainer(Kind::list, {});
            case '}':
                return pushContainer(Kind::dict, {});
            case 't': {
                auto items = popToMark();
                if (!items) return unmarked();
                return pushTuple(std::move(*items));
            }
            case 0x85:
            case 0x86:
            case 0x87: {
                const std::size_t count = static_cast<std::size_t>(code - 0x84);
                if (stack_.size() < count) return shortStack();
                std::vector<Value> items(
                    std::make_move_iterator(stack_.end() - static_cast<std::ptrdiff_t>(count)),
                    std::make_move_iterator(stack_.end()));
                stack_.resize(stack_.size() - count);
                return pushTuple(std::move(items));
            }
            case 'l': {
                auto items = popToMark();
                if (!items) return unmarked();
                return pushContainer(Kind::list, *items);
            }
            case 'd': {
                auto items = popToMark();
                if (!items) return unmarked();
                if (auto problem = keysFault(*items)) return problem;
                return pushContainer(Kind::dict, *items);
            }
            case 'e':
            case 'u': {
                // The container lies just below the mark, and stays on the stack.
                if (marks_.empty() || marks_.back() == 0 || marks_.back() > stack_.size()) return unmarked();
                const Kind wanted = code == 'e' ? Kind::list : Kind::dict;
                if (stack_[marks_.back() - 1].kind != wanted) {
                    return fault(code == 'e' ? "appends to what is not a list"
                                             : "sets items of what is not a dict");
                }
                auto items = popToMark();
                if (code == 'u') {
                    if (auto problem = keysFault(*items)) return problem;
                }
                return hold(stack_.back(), *items);
            }
            case 's': {
                if (stack_.size() < 3) return shortStack();
                if (stack_[stack_.size() - 3].kind != Kind::dict)
                    return fault("sets an item of what is not a dict");
                std::vector<Value> items{stack_[stack_.size() - 2], stack_.back()};
                if (auto problem = keysFault(items)) return problem;
                stack_.resize(stack_.size() - 2);
                return hold(stack_.back(), items);
            }
            case 'q':
            case 'r': {
                const std::size_t width = code == 'q' ? 1 : 4;
                if (!take(width, argument)) return ends();
                const std::uint64_t key = littleEndian(argument, width);
                if (stack_.empty()) return shortStack();
                // LibTorch's memo is an array: a key past its end fills the gap, a gigabyte for a four-byte
                // key. Picklers number their entries in order.
                if (key > memo_.size()) {
                    return fault("stores memo entry " + std::to_string(key) + " where " +
                                 std::to_string(memo_.size()) + " exist");
                }
                if (key == memo_.size()) {
                    if (memo_.size() >= kMaxMemo)
                        return fault("needs more than " + std::to_string(kMaxMemo) + " memo entries");
                    allocation_ += kSlotBytes * 2;
                    memo_.push_back(stack_.back());
                } else {
                    memo_[key] = stack_.back();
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
            case 0x81:  // NEWOBJ: LibTorch drops the empty argument tuple and keeps the class
                if (stack_.empty()) return shortStack();
                stack_.pop_back();
                return std::nullopt;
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
    std::optional<std::string> keysFault(const std::vector<Value>& items) const {
        if (items.size() % 2 != 0) return fault("gives a dict a key without its value");
        for (std::size_t i = 0; i < items.size(); i += 2) {
            const Kind kind = items[i].kind;
            if (kind != Kind::text && kind != Kind::integer && kind != Kind::floating &&
                kind != Kind::boolean && kind != Kind::tensor) {
                return fault("keys a dict by a container");
            }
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
                value.functor = Functor::device;
                return push(value);
            }
            return cannotFollow("the global torch." + std::string(name));
        }
        if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
            value.functor = Functor::rebuildTensor;
        } else if (module == "torch.jit._pickle" &&
                   (name == "build_intlist" || name == "build_tensorlist" || name == "build_doublelist" ||
                    name == "build_boollist")) {
            value.functor = Functor::specialisedList;
        } else if (module == "torch.jit._pickle" && name == "restore_type_tag") {
            value.functor = Functor::restoreTypeTag;
        } else if (module == "collections" && name == "OrderedDict") {
            value.functor = Functor::orderedDict;
        } else if (module.starts_with("__torch__")) {
            value.functor = Functor::object;
        } else {
            return cannotFollow("the global " + std::string(module) + "." + std::string(name));
        }
        allocation_ += kObjectBytes;
        return push(value);
    }

    // REDUCE and BUILD alike: the functor below the top is called with the top.
    std::optional<std::string> reduce() {
        if (stack_.size() < 2) return shortStack();
        if (stack_[stack_.size() - 2].kind != Kind::functor)
            return cannotFollow("a call of what is not a global");
        const Functor functor = stack_[stack_.size() - 2].functor;
        Value argument = pop();
        stack_.pop_back();
        const auto* items = argument.kind == Kind::tuple && argument.items ? argument.items.get() : nullptr;
        switch (functor) {
            case Functor::rebuildTensor:
                return rebuildTensor(items);
            case Functor::specialisedList:
                if (!items || items->empty() || (*items)[0].kind != Kind::list)
                    return cannotFollow("a list built from no list");
                return push((*items)[0]);
            case Functor::restoreTypeTag: {
                if (!items || items->size() < 2 || (*items)[1].kind != Kind::text) {
                    return cannotFollow("a type tag without its type");
                }
                const std::string& type = *(*items)[1].text;
                int depth = 0;
                int deepest = 0;
                for (const char c : type) {
                    depth += c == '[' || c == '(' ? 1 : c == ']' || c == ')' ? -1 : 0;
                    deepest = std::max(deepest, depth);
                }
                if (type.size() > kMaxTypeName || deepest > kMaxTypeNesting)
                    return fault("names a type nested too deep");
                return push((*items)[0]);
            }
            case Functor::orderedDict:
                return push(Value{});
            case Functor::device:
                if (!items || items->empty() || (*items)[0].kind != Kind::text)
                    return cannotFollow("a device without its name");
                return push(Value{Kind::object});
            case Functor::object: {
                // A class of the program, made from its state (a dict of its attributes).
                Value object{Kind::object};
                if (auto problem = hold(object, {argument})) return problem;
                allocation_ += kObjectBytes;
                return push(std::move(object));
            }
        }
        return std::nullopt;
    }

    // ("storage", scalar type, key, location, element count): LibTorch reads the record of that key
    // whole, once for each time it is named, and makes a tensor over it of the count given.
    std::optional<std::string> persistentId() {
        if (stack_.empty()) return shortStack();
        const Value id = pop();
        if (id.kind != Kind::tuple || !id.items || id.items->size() < 5)
            return cannotFollow("a persistent id of another form");
        const auto& items = *id.items;
        if (items[0].kind != Kind::text || *items[0].text != "storage" || items[1].kind != Kind::integer ||
            items[2].kind != Kind::text || items[3].kind != Kind::text || items[4].kind != Kind::integer) {
            return cannotFollow("a persistent id of another form");
        }
        if (items[1].number < 0 ||
            items[1].number >= static_cast<std::int64_t>(std::size(kScalarTypeBytes))) {
            return fault("gives a storage an unknown type");
        }
        const std::uint64_t bytesPerElement = kScalarTypeBytes[items[1].number];
        const std::string& key = *items[2].text;
        const std::int64_t count = items[4].number;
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
        storage.elementBytes = static_cast<std::uint8_t>(bytesPerElement);
        return push(std::move(storage));
    }

    // (storage, offset, sizes, strides, requires_grad, hooks[, math bits]): LibTorch sets the view as
    // given, so one that reaches past its storage reads memory that is not its own.
    std::optional<std::string> rebuildTensor(const std::vector<Value>* items) {
        if (!items || items->size() < 6 || items->size() > 7 || (*items)[0].kind != Kind::tensor ||
            (*items)[1].kind != Kind::integer || (*items)[4].kind != Kind::boolean) {
            return cannotFollow("a tensor rebuilt from other arguments");
        }
        const auto numbers = [](const Value& value) -> std::optional<std::vector<std::int64_t>> {
            if (value.kind != Kind::tuple || !value.items) return std::nullopt;
            std::vector<std::int64_t> out;
            for (const auto& item : *value.items) {
                if (item.kind != Kind::integer) return std::nullopt;
                out.push_back(item.number);
            }
            return out;
        };
        const auto sizes = numbers((*items)[2]);
        const auto strides = numbers((*items)[3]);
        if (!sizes || !strides) return cannotFollow("a tensor whose sizes or strides are not numbers");
        if (sizes->size() != strides->size()) {
            return fault("gives a tensor " + std::to_string(sizes->size()) + " sizes but " +
                         std::to_string(strides->size()) + " strides");
        }
        if (sizes->size() > kMaxRank)
            return fault("gives a tensor " + std::to_string(sizes->size()) + " dimensions");
        const std::int64_t offset = (*items)[1].number;
        const auto negative = [](std::int64_t n) { return n < 0; };
        if (offset < 0 || std::any_of(sizes->begin(), sizes->end(), negative) ||
            std::any_of(strides->begin(), strides->end(), negative)) {
            return fault("gives a tensor a negative offset, size or stride");
        }
        const std::int64_t storage = (*items)[0].number;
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
                const unsigned __int128 excess = (count - elements) * (*items)[0].elementBytes;
                allocation_ = saturatingAdd(
                    allocation_, excess > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(excess));
            }
        }
        Value tensor{Kind::tensor, storage};
        tensor.elementBytes = (*items)[0].elementBytes;
        return push(std::move(tensor));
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

    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::size_t start_ = 0;  // of the opcode being followed
    const RecordSize& recordSize_;
    bool finiteFloats_;
    std::uint64_t allocation_;
    std::uint64_t limit_;
    std::uint32_t nodes_ = 0;                                     // containers met
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_;  // (holder, held) by node
    std::vector<Value> stack_;
    std::vector<std::size_t> marks_;  // stack sizes, kept apart from the values as LibTorch keeps them
    std::vector<Value> memo_;
};

}  // namespace

std::optional<std::string> pickleFault(std::string_view pickle, const RecordSize& recordSize,
                                       std::uint64_t& allocation, std::uint64_t allocationLimit,
                                       bool finiteFloats) {
    Walker walker(pickle, recordSize, allocation, allocationLimit, finiteFloats);
    auto fault = walker.run();
    allocation = walker.allocation();
    return fault;
}

}  // namespace platform::ml::detail
