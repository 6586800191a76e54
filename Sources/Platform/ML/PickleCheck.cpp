#include "Platform/ML/PickleCheck.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace platform::ml::detail {

namespace {

// How each opcode of the pickle protocol (versions 0 to 5) takes its argument.
enum class Arg : std::uint8_t {
    unknown,
    none,
    u1,
    u2,
    u4,
    u8,
    bytes1,    // a 1-byte length, then that many bytes
    bytes4,    // a 4-byte length
    bytes8,    // an 8-byte length
    line,      // text up to a line feed
    twoLines,  // two such texts
};

constexpr std::array<Arg, 256> argumentTable() {
    std::array<Arg, 256> table{};
    constexpr std::string_view noArgument = "(.012NQRabd}elo]stu)\x81\x85\x86\x87\x88\x89\x8f\x90\x91\x92\x93\x94\x97\x98";
    for (const unsigned char code : noArgument) table[code] = Arg::none;
    for (const unsigned char code : std::string_view("Khq\x80\x82")) table[code] = Arg::u1;
    for (const unsigned char code : std::string_view("M\x83")) table[code] = Arg::u2;
    for (const unsigned char code : std::string_view("Jjr\x84")) table[code] = Arg::u4;
    for (const unsigned char code : std::string_view("G\x95")) table[code] = Arg::u8;
    for (const unsigned char code : std::string_view("UC\x8a\x8c")) table[code] = Arg::bytes1;
    for (const unsigned char code : std::string_view("TXB\x8b")) table[code] = Arg::bytes4;
    for (const unsigned char code : std::string_view("\x8d\x8e\x96")) table[code] = Arg::bytes8;
    for (const unsigned char code : std::string_view("FILPSVgp")) table[code] = Arg::line;
    for (const unsigned char code : std::string_view("ci")) table[code] = Arg::twoLines;
    return table;
}

constexpr std::array<Arg, 256> kArguments = argumentTable();

// A pickle that needs more than these is no model's.
constexpr std::size_t kMaxStack = 1u << 20;
constexpr std::size_t kMaxMemo = 1u << 20;
// LibTorch builds and frees nested values by recursion: a million levels overflow its stack. Model
// data nests a few dozen levels deep.
constexpr std::size_t kMaxDepth = 1000;
constexpr std::uint32_t kMaxContainers = 1u << 21;

// Bytes per element of the storage types a tensor may be saved with.
std::optional<std::uint64_t> pickleElementSize(std::string_view type) {
    static const std::unordered_map<std::string_view, std::uint64_t> sizes = {
        {"ByteStorage", 1},     {"CharStorage", 1},      {"ShortStorage", 2},         {"IntStorage", 4},
        {"LongStorage", 8},     {"HalfStorage", 2},      {"FloatStorage", 4},         {"DoubleStorage", 8},
        {"ComplexHalfStorage", 4}, {"ComplexFloatStorage", 8}, {"ComplexDoubleStorage", 16}, {"BoolStorage", 1},
        {"QInt8Storage", 1},    {"QUInt8Storage", 1},    {"QInt32Storage", 4},        {"BFloat16Storage", 2},
        {"QUInt4x2Storage", 1}, {"QUInt2x4Storage", 1},
    };
    const auto found = sizes.find(type);
    if (found == sizes.end()) return std::nullopt;
    return found->second;
}

struct Value {
    enum class Kind { other, mark, text, integer, tuple, global, storage };

    Value() = default;
    explicit Value(Kind kind, std::int64_t number = 0) : kind(kind), number(number) {}

    Kind kind = Kind::other;
    std::int64_t number = 0;
    // Shared, so that a value fetched from the memo over and over costs nothing more.
    std::shared_ptr<const std::string> text;  // a text, or a global as "module name"
    // A tuple's items, kept two levels deep at most (enough for a storage's id and a tensor's
    // arguments), so that values never nest here however deep the pickle nests them.
    std::shared_ptr<const std::vector<Value>> items;
    std::uint8_t keptLevels = 0;
    // A container (tuple, list, dict, object): its node in the graph of what holds what. Copies from
    // the memo name the same node, as they name the same value in LibTorch.
    std::optional<std::uint32_t> node;
};

std::uint64_t littleEndian(const unsigned char* at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) value = value << 8 | at[i];
    return value;
}

class Walker {
public:
    Walker(std::string_view pickle, const RecordSize& recordSize)
        : data_(reinterpret_cast<const unsigned char*>(pickle.data())), size_(pickle.size()),
          recordSize_(recordSize) {}

    std::optional<std::string> run() {
        while (at_ < size_) {
            const std::size_t start = at_;
            const unsigned char code = data_[at_++];
            const Arg arg = kArguments[code];
            if (arg == Arg::unknown) {
                return "holds an unknown opcode " + std::to_string(code) + " at byte " + std::to_string(start);
            }
            std::string_view payload;
            std::uint64_t number = 0;
            switch (arg) {
                case Arg::unknown:
                case Arg::none: break;
                case Arg::u1:
                case Arg::u2:
                case Arg::u4:
                case Arg::u8: {
                    const std::size_t width = arg == Arg::u1 ? 1 : arg == Arg::u2 ? 2 : arg == Arg::u4 ? 4 : 8;
                    if (size_ - at_ < width) return ends(start);
                    number = littleEndian(data_ + at_, width);
                    at_ += width;
                    break;
                }
                case Arg::bytes1:
                case Arg::bytes4:
                case Arg::bytes8: {
                    const std::size_t width = arg == Arg::bytes1 ? 1 : arg == Arg::bytes4 ? 4 : 8;
                    if (size_ - at_ < width) return ends(start);
                    std::uint64_t length = littleEndian(data_ + at_, width);
                    // BINSTRING and LONG4 give signed lengths.
                    if ((code == 'T' || code == 0x8b) && (length & 0x80000000u) != 0) {
                        return "gives a negative length at byte " + std::to_string(start);
                    }
                    at_ += width;
                    if (length > size_ - at_) {
                        return "gives a length of " + std::to_string(length) + " bytes at byte " +
                               std::to_string(start) + " where " + std::to_string(size_ - at_) + " remain";
                    }
                    payload = {reinterpret_cast<const char*>(data_ + at_), static_cast<std::size_t>(length)};
                    at_ += static_cast<std::size_t>(length);
                    break;
                }
                case Arg::line:
                case Arg::twoLines: {
                    for (int lines = arg == Arg::line ? 1 : 2; lines > 0; --lines) {
                        const void* end = std::memchr(data_ + at_, '\n', size_ - at_);
                        if (end == nullptr) return ends(start);
                        at_ = static_cast<std::size_t>(static_cast<const unsigned char*>(end) - data_) + 1;
                    }
                    payload = {reinterpret_cast<const char*>(data_ + start + 1), at_ - start - 2};
                    break;
                }
            }
            if (code == 0x94) ++memoEntries_;
            if (code == 'q' || code == 'r') {
                // LibTorch's memo is an array: a key past its end fills the gap, a gigabyte for a
                // four-byte key. Picklers number their entries in order.
                if (number > memoEntries_) {
                    return "stores memo entry " + std::to_string(number) + " at byte " + std::to_string(start) +
                           " where " + std::to_string(memoEntries_) + " exist";
                }
                memoEntries_ = std::max(memoEntries_, number + 1);
            }
            if (code == '.') return following_ ? nestingFault() : std::nullopt;
            if (following_) {
                if (auto fault = follow(code, number, payload)) return fault;
                if (overflow_) return overflow_;
            }
        }
        return std::string("ends without its STOP opcode");
    }

private:
    static std::string ends(std::size_t start) { return "ends inside the opcode at byte " + std::to_string(start); }

    void push(Value value) {
        if (stack_.size() >= kMaxStack) {
            overflow_ = "needs more than " + std::to_string(kMaxStack) + " values on its stack";
            return;
        }
        if (value.kind == Value::Kind::mark) marks_.push_back(stack_.size());
        stack_.push_back(std::move(value));
    }
    std::optional<Value> pop() {
        if (stack_.empty()) {
            following_ = false;
            return std::nullopt;
        }
        Value value = std::move(stack_.back());
        stack_.pop_back();
        if (value.kind == Value::Kind::mark) marks_.pop_back();
        return value;
    }
    std::optional<std::vector<Value>> popToMark() {
        if (marks_.empty()) {
            following_ = false;
            return std::nullopt;
        }
        const std::size_t mark = marks_.back();
        marks_.pop_back();
        std::vector<Value> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(mark) + 1),
                                 std::make_move_iterator(stack_.end()));
        stack_.resize(mark);
        return items;
    }
    void popItems(std::size_t count) {
        for (std::size_t i = 0; i < count && following_; ++i) pop();
    }
    // A new container holding `items`.
    Value container(Value::Kind kind, const std::vector<Value>& items) {
        Value value{kind};
        hold(value, items);
        return value;
    }
    // `holder` (a container, else made one) now also holds `items`.
    void hold(Value& holder, const std::vector<Value>& items) {
        if (!holder.node) {
            if (nodes_ >= kMaxContainers) {
                overflow_ = "holds more than " + std::to_string(kMaxContainers) + " containers";
                return;
            }
            holder.node = nodes_++;
        }
        for (const auto& item : items) {
            if (!item.node) continue;
            if (edges_.size() >= kMaxContainers) {
                overflow_ = "holds more than " + std::to_string(kMaxContainers) + " containers";
                return;
            }
            edges_.emplace_back(*holder.node, *item.node);
        }
    }
    void holdTop(const std::vector<Value>& items) {
        if (stack_.empty() || stack_.back().kind == Value::Kind::mark) {
            following_ = false;
            return;
        }
        hold(stack_.back(), items);
    }
    void pushTuple(std::vector<Value> items) {
        Value value = container(Value::Kind::tuple, items);
        std::uint8_t levels = 0;
        for (const auto& item : items) levels = std::max(levels, item.keptLevels);
        if (levels < 2) {
            value.keptLevels = static_cast<std::uint8_t>(levels + 1);
            value.items = std::make_shared<const std::vector<Value>>(std::move(items));
        }
        push(std::move(value));
    }
    void remember(std::uint64_t key) {
        if (stack_.empty() || stack_.back().kind == Value::Kind::mark) {
            following_ = false;
            return;
        }
        if (memo_.size() >= kMaxMemo) {
            overflow_ = "needs more than " + std::to_string(kMaxMemo) + " memo entries";
            return;
        }
        memo_[key] = stack_.back();
    }

    // The longest chain of containers holding containers, walked without recursion; a value that
    // holds itself is refused too (nothing in a model does, and LibTorch would never free it).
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
                if (depth[node] > kMaxDepth) {
                    return "nests values more than " + std::to_string(kMaxDepth) + " levels deep";
                }
                state[node] = done;
                path.pop_back();
            }
        }
        return std::nullopt;
    }
    void recall(std::uint64_t key) {
        const auto found = memo_.find(key);
        if (found == memo_.end()) {
            following_ = false;
            return;
        }
        push(found->second);
    }

    // Follows what the opcodes do to the stack, as far as needed to read the storages a pickle names.
    std::optional<std::string> follow(unsigned char code, std::uint64_t number, std::string_view payload) {
        using Kind = Value::Kind;
        switch (code) {
            case '(': push(Value{Kind::mark}); break;
            case 'X': case 0x8c: case 0x8d: case 'U': case 'T': case 'C': case 'B': case 0x8e: case 0x96: {
                Value value{Kind::text};
                value.text = std::make_shared<const std::string>(payload);
                push(std::move(value));
                break;
            }
            case 'K': case 'M': push(Value{Kind::integer, static_cast<std::int64_t>(number)}); break;
            case 'J': push(Value{Kind::integer, static_cast<std::int32_t>(static_cast<std::uint32_t>(number))});
                break;
            case 0x8a: {
                if (payload.size() > 8) {
                    push(Value{});
                    break;
                }
                const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
                std::uint64_t value = littleEndian(bytes, payload.size());
                if (!payload.empty() && payload.size() < 8 && (payload.back() & 0x80) != 0) {
                    value |= ~std::uint64_t{0} << (8 * payload.size());
                }
                push(Value{Kind::integer, static_cast<std::int64_t>(value)});
                break;
            }
            case 'c': {
                Value value{Kind::global};
                std::string text(payload);
                std::replace(text.begin(), text.end(), '\n', ' ');
                value.text = std::make_shared<const std::string>(std::move(text));
                push(std::move(value));
                break;
            }
            case ')': pushTuple({}); break;
            case ']': case '}': case 0x8f: push(container(Kind::other, {})); break;
            case 't':
                if (auto items = popToMark()) pushTuple(std::move(*items));
                break;
            case 0x85: case 0x86: case 0x87: {
                const std::size_t count = static_cast<std::size_t>(code - 0x84);
                if (stack_.size() < count || (!marks_.empty() && marks_.back() >= stack_.size() - count)) {
                    following_ = false;
                    break;
                }
                std::vector<Value> items(stack_.end() - static_cast<std::ptrdiff_t>(count), stack_.end());
                stack_.resize(stack_.size() - count);
                pushTuple(std::move(items));
                break;
            }
            case 'q': case 'r': remember(number); break;
            case 0x94: remember(memo_.size()); break;
            case 'h': case 'j': recall(number); break;
            case 'Q': {
                const auto id = pop();
                if (!id) break;
                std::optional<std::int64_t> elements;
                if (auto fault = checkStorage(*id, elements)) return fault;
                push(elements ? Value{Kind::storage, *elements} : Value{});
                break;
            }
            case 'N': case 0x88: case 0x89: case 'G': push(Value{}); break;
            case '0': popItems(1); break;
            case 'a': case 'b':
                if (const auto item = pop()) holdTop({*item});
                break;
            case 's': {
                const auto value = pop();
                const auto key = pop();
                if (value && key) holdTop({*key, *value});
                break;
            }
            case 'R': case 0x81: {
                // An object made from its arguments holds them (LibTorch's tensors and lists do).
                const auto arguments = pop();
                const auto callable = pop();
                if (!callable || !arguments) break;
                if (auto fault = checkTensor(*callable, *arguments)) return fault;
                push(container(Kind::other, {*arguments}));
                break;
            }
            case 'e': case 'u': case 0x90:
                if (auto items = popToMark()) holdTop(*items);
                break;
            case '1': popToMark(); break;
            case 'l': case 'd': case 0x91:
                if (auto items = popToMark()) push(container(Kind::other, *items));
                break;
            case '2':
                if (stack_.empty()) following_ = false;
                else push(stack_.back());
                break;
            case 0x80: case 0x95: break;
            default:
                // Opcodes that model archives do not use: their effect on the stack is not followed.
                following_ = false;
        }
        return std::nullopt;
    }

    // ("storage", torch.<Type>Storage, key, location, element count): the form tensors are saved in.
    // `elements` is set to the storage's element count when `id` is such a tuple.
    std::optional<std::string> checkStorage(const Value& id, std::optional<std::int64_t>& elements) {
        using Kind = Value::Kind;
        if (id.kind != Kind::tuple || !id.items || id.items->size() != 5) return std::nullopt;
        const auto& items = *id.items;
        if (items[0].kind != Kind::text || *items[0].text != "storage" || items[1].kind != Kind::global ||
            items[2].kind != Kind::text || items[4].kind != Kind::integer) {
            return std::nullopt;
        }
        const std::string& global = *items[1].text;
        if (!global.starts_with("torch ")) return std::nullopt;
        const auto bytesPerElement = pickleElementSize(std::string_view(global).substr(6));
        if (!bytesPerElement) return std::nullopt;
        const std::string& key = *items[2].text;
        const std::int64_t count = items[4].number;
        if (count < 0) return "gives storage '" + key + "' a negative element count";
        elements = count;
        const auto available = recordSize_(key);
        if (!available) return std::nullopt;
        if (static_cast<std::uint64_t>(count) > *available / *bytesPerElement) {
            return "gives storage '" + key + "' " + std::to_string(count) + " elements of " +
                   std::to_string(*bytesPerElement) + " bytes, but its record holds " + std::to_string(*available) +
                   " bytes";
        }
        return std::nullopt;
    }

    // (storage, offset, sizes, strides, ...) rebuilt into a tensor: LibTorch sets the view as given,
    // so one that reaches past its storage reads memory that is not its own.
    static std::optional<std::string> checkTensor(const Value& callable, const Value& arguments) {
        using Kind = Value::Kind;
        if (callable.kind != Kind::global || (*callable.text != "torch._utils _rebuild_tensor_v2" &&
                                              *callable.text != "torch._utils _rebuild_qtensor")) {
            return std::nullopt;
        }
        if (arguments.kind != Kind::tuple || !arguments.items || arguments.items->size() < 4) return std::nullopt;
        const auto& items = *arguments.items;
        if (items[0].kind != Kind::storage || items[1].kind != Kind::integer) return std::nullopt;
        const auto numbers = [](const Value& value) -> std::optional<std::vector<std::int64_t>> {
            if (value.kind != Kind::tuple || !value.items) return std::nullopt;
            std::vector<std::int64_t> out;
            for (const auto& item : *value.items) {
                if (item.kind != Kind::integer) return std::nullopt;
                out.push_back(item.number);
            }
            return out;
        };
        const auto sizes = numbers(items[2]);
        const auto strides = numbers(items[3]);
        if (!sizes || !strides) return std::nullopt;
        if (sizes->size() != strides->size()) {
            return "gives a tensor " + std::to_string(sizes->size()) + " sizes but " +
                   std::to_string(strides->size()) + " strides";
        }
        const std::int64_t offset = items[1].number;
        const auto negative = [](std::int64_t n) { return n < 0; };
        if (offset < 0 || std::any_of(sizes->begin(), sizes->end(), negative) ||
            std::any_of(strides->begin(), strides->end(), negative)) {
            return std::string("gives a tensor a negative offset, size or stride");
        }
        if (std::find(sizes->begin(), sizes->end(), 0) != sizes->end()) return std::nullopt;
        // The element furthest into the storage; each step stays far inside 128 bits, and the sum
        // stops growing once it is past the storage.
        const auto elements = static_cast<unsigned __int128>(items[0].number);
        unsigned __int128 last = static_cast<std::uint64_t>(offset);
        for (std::size_t i = 0; i < sizes->size() && last < elements; ++i) {
            last += static_cast<unsigned __int128>((*sizes)[i] - 1) * static_cast<std::uint64_t>((*strides)[i]);
        }
        if (last >= elements) {
            return "gives a tensor that reaches past its storage of " + std::to_string(items[0].number) + " elements";
        }
        return std::nullopt;
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    const RecordSize& recordSize_;
    bool following_ = true;
    std::optional<std::string> overflow_;
    std::uint64_t memoEntries_ = 0;  // one past the highest memo key stored
    std::uint32_t nodes_ = 0;                                      // containers met
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_;  // (holder, held) by node
    std::vector<Value> stack_;
    std::vector<std::size_t> marks_;
    std::unordered_map<std::uint64_t, Value> memo_;
};

}  // namespace

std::optional<std::string> pickleFault(std::string_view pickle, const RecordSize& recordSize) {
    return Walker(pickle, recordSize).run();
}

}  // namespace platform::ml::detail
