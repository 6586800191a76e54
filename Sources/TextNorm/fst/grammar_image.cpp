/*
 * Turns a grammar's states and arcs into one flat image and works on such images in place. build
 * validates a Source, finds for each state which bytes it can read next and whether it can end
 * (closing over input-free arcs), and numbers the distinct weights and byte sets. It then writes
 * the header, the states plus a sentinel, the arcs, the sets and the weights, in that order, into
 * a block from allocate. pack and unpack turn a block's arc offsets and next states into the
 * relative stored form and back. check verifies every count and index, and view then gives typed
 * pointers into a block check accepted.
 */
#include "TextNorm/fst/grammar_image.hpp"

#include <sys/mman.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

namespace textnorm::fst::image {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

using Bytes = std::array<uint64_t, 4>;

// The byte size of an image, in the order build writes and view reads it; states + 1 counts the
// sentinel state that marks where the arcs end.
uint64_t imageBytes(uint64_t states, uint64_t arcs, uint64_t sets, uint64_t weights) {
    return sizeof(Header) + (states + 1) * sizeof(State) + arcs * sizeof(Arc) + sets * sizeof(ByteSet) +
           weights * sizeof(float);
}

// Plus infinity stays allowed because a final weight of plus infinity marks a state as not final.
bool badWeight(float w) { return std::isnan(w) || w == -kInfinity; }

// The header of a block whose size matches its counts, else false.
bool sizedHeader(const Block& block, Header& header) {
    if (!block.data || block.bytes < sizeof(Header)) return false;
    std::memcpy(&header, block.data.get(), sizeof header);
    // Only exact equality passes: one state, no arcs, one set and one weight need 48 + 2*8 + 32 +
    // 4 = 100 bytes, and a block of 99 or 101 bytes is refused.
    return block.bytes == imageBytes(header.stateCount, header.arcCount, header.setCount, header.weightCount);
}

// What each state can read next, and whether it can end, counting what the states it reaches by
// reading nothing can. Taken in the post-order of a walk over those arcs, a state comes after the
// states it reaches, so one pass settles a grammar without cycles of such arcs; with cycles, passes
// repeat until nothing grows (the sets only grow, so that ends).
void closeOverInputFreeArcs(const Source& source, std::vector<Bytes>& nextBytes, std::vector<uint8_t>& canEnd) {
    const std::size_t n = source.finalWeights.size();
    bool anyEpsilon = false;
    for (const SourceArc& a : source.arcs) anyEpsilon = anyEpsilon || a.ilabel == 0;
    // Without input-free arcs, the sets and end flags build already set are final, so the walk is
    // skipped.
    if (!anyEpsilon) return;
    std::vector<int32_t> order;
    order.reserve(n);
    std::vector<uint8_t> seen(n, 0);
    // An explicit stack of (state, next arc to examine) replaces recursion, so a long chain of
    // input-free arcs does not deepen the call stack.
    std::vector<std::pair<int32_t, uint32_t>> stack;
    for (std::size_t root = 0; root < n; ++root) {
        if (seen[root]) continue;
        seen[root] = 1;
        stack.emplace_back(static_cast<int32_t>(root), source.arcBegin[root]);
        while (!stack.empty()) {
            auto& [q, a] = stack.back();
            const uint32_t end = source.arcBegin[static_cast<std::size_t>(q) + 1];
            while (a < end && (source.arcs[a].ilabel != 0 || seen[static_cast<std::size_t>(source.arcs[a].next)])) ++a;
            // All of q's arcs are examined, so q follows every input-free successor in order,
            // except successors still on the stack through a cycle.
            if (a == end) {
                order.push_back(q);
                stack.pop_back();
                continue;
            }
            const auto next = static_cast<std::size_t>(source.arcs[a].next);
            // A state is marked when it is pushed, so it is pushed at most once.
            seen[next] = 1;
            stack.emplace_back(static_cast<int32_t>(next), source.arcBegin[next]);
        }
    }
    // Example: 0 reads nothing to 1, and 1 is final and reads 'a' to 2. The walk emits 1, then 0.
    // The first pass ORs 1's set into 0's and sets canEnd[0]; the second changes nothing and ends
    // the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const int32_t state : order) {
            const auto q = static_cast<std::size_t>(state);
            auto& into = nextBytes[q];
            for (uint32_t a = source.arcBegin[q]; a < source.arcBegin[q + 1]; ++a) {
                if (source.arcs[a].ilabel != 0) continue;
                const auto to = static_cast<std::size_t>(source.arcs[a].next);
                for (std::size_t w = 0; w < 4; ++w) {
                    const uint64_t merged = into[w] | nextBytes[to][w];
                    grew = grew || merged != into[w];
                    into[w] = merged;
                }
                // canEnd only ever goes from 0 to 1, like the bits, which is why the repetition
                // ends.
                if (canEnd[to] && !canEnd[q]) {
                    canEnd[q] = 1;
                    grew = true;
                }
            }
        }
    }
}

// Numbers values in order of first appearance.
template <typename Key>
class Numbering {
public:
    // Returns the key's number, giving a new key the next number (the count so far). It throws
    // TooLarge when a new key would get the number limit. With limits of at most 0x10000, every
    // number fits 16 bits; the set limit kCanEnd keeps the top bit of State::reads free.
    uint16_t of(const Key& key, std::size_t limit, const char* what) {
        const auto [at, added] = index_.emplace(key, static_cast<uint32_t>(order_.size()));
        if (added) {
            if (order_.size() >= limit) throw TooLarge(std::string("more than ") + std::to_string(limit) + " distinct " + what);
            order_.push_back(key);
        }
        return static_cast<uint16_t>(at->second);
    }
    const std::vector<Key>& order() const { return order_; }

private:
    std::map<Key, uint32_t> index_;
    // The keys by number, which is also the order in which build writes them into the image.
    std::vector<Key> order_;
};

// Weights are numbered by bit pattern, so equal floats share one entry while 0.0 and -0.0 get
// separate ones.
uint32_t bitsOf(float w) {
    uint32_t bits = 0;
    std::memcpy(&bits, &w, sizeof bits);
    return bits;
}

}  // namespace

void Release::operator()(unsigned char* data) const {
    // A block from allocate's mapping branch carries its rounded mapped length and is unmapped; a
    // block from new[] carries 0.
    if (mappedBytes > 0) {
        ::munmap(data, mappedBytes);
    } else {
        delete[] data;
    }
}

Block allocate(std::size_t bytes) {
    // Below a huge page's worth, rounding up would waste more than the faults cost.
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    Block block;
    // bytes is the size asked for, even when the mapping behind it is larger.
    block.bytes = bytes;
    if (bytes >= kHugePage) {
        const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        // Example: 3 MiB rounds to a length of 4 MiB, and 6 MiB are mapped so that a 2 MiB-aligned
        // stretch of 4 MiB surely lies inside.
        void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw != MAP_FAILED) {
            // Keep the aligned middle of the mapping; give the ends back.
            const auto start = reinterpret_cast<std::uintptr_t>(raw);
            const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
            if (aligned > start) ::munmap(raw, aligned - start);
            const std::uintptr_t end = aligned + length;
            // Head and tail together come to exactly kHugePage bytes, so only the aligned stretch
            // of `length` bytes stays mapped.
            if (start + length + kHugePage > end) ::munmap(reinterpret_cast<void*>(end), start + length + kHugePage - end);
            auto* data = reinterpret_cast<unsigned char*>(aligned);
            ::madvise(data, length, MADV_HUGEPAGE);  // a hint: without huge pages, ordinary pages serve
            // Release gets `length`, the size actually kept, so the whole stretch is unmapped.
            block.data = std::unique_ptr<unsigned char[], Release>(data, Release{length});
            return block;
        }
    }
    // Reached for small sizes and when the mapping fails; a zero size still takes one byte.
    block.data = std::unique_ptr<unsigned char[], Release>(new unsigned char[bytes > 0 ? bytes : 1], Release{});
    return block;
}

Block build(const Source& source) {
    const std::size_t n = source.finalWeights.size();
    const std::size_t m = source.arcs.size();
    // The size test comes first, so front() and back() never touch an empty vector. It keeps n
    // below the int32 maximum, so the start fits Header::start, and m below the uint32 maximum, so
    // the sentinel offset fits.
    if (source.arcBegin.size() != n + 1 || source.arcBegin.front() != 0 || source.arcBegin.back() != m ||
        n >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) || m >= std::numeric_limits<uint32_t>::max() ||
        source.start < -1 || source.start >= static_cast<int64_t>(n)) {
        throw std::invalid_argument("grammar image: inconsistent states and arcs");
    }
    bool inputSorted = true;
    std::vector<Bytes> nextBytes(n, Bytes{});
    std::vector<uint8_t> canEnd(n, 0);
    for (std::size_t q = 0; q < n; ++q) {
        // Together with front 0 and back m, this check runs before the state's arcs are read and
        // keeps every arc index a within arcs.
        if (source.arcBegin[q] > source.arcBegin[q + 1]) throw std::invalid_argument("grammar image: arcs out of order");
        if (badWeight(source.finalWeights[q])) throw std::invalid_argument("grammar image: bad final weight");
        // Starts as whether the state itself is final; the closure later adds states that reach a
        // final state without reading.
        canEnd[q] = source.finalWeights[q] != kInfinity;
        for (uint32_t a = source.arcBegin[q]; a < source.arcBegin[q + 1]; ++a) {
            const SourceArc& arc = source.arcs[a];
            if (arc.ilabel < 0 || arc.ilabel > 255 || arc.olabel < 0 || arc.olabel > 255 || arc.next < 0 ||
                static_cast<std::size_t>(arc.next) >= n || badWeight(arc.weight)) {
                throw std::invalid_argument("grammar image: arc out of range");
            }
            // Any decrease within one state's arcs clears the flag for the whole image; the image
            // still builds without kInputSorted.
            if (a > source.arcBegin[q] && source.arcs[a - 1].ilabel > arc.ilabel) inputSorted = false;
            // Label 0 adds no byte. Byte b sets bit b & 63 of word b >> 6, so label 97 sets bit 33
            // of word 1.
            if (arc.ilabel > 0) nextBytes[q][static_cast<unsigned>(arc.ilabel) >> 6] |= uint64_t{1} << (arc.ilabel & 63);
        }
    }
    // Must follow the loop, since it copies each state's own bytes and end flag back along
    // input-free arcs.
    closeOverInputFreeArcs(source, nextBytes, canEnd);

    // Few distinct weights and byte sets serve many states and arcs; each is kept once, by its bits.
    Numbering<uint32_t> weights;
    Numbering<Bytes> sets;
    std::vector<State> states(n + 1);
    std::vector<Arc> arcs(m);
    for (std::size_t q = 0; q < n; ++q) {
        states[q].arcBegin = source.arcBegin[q];
        states[q].finalWeight = weights.of(bitsOf(source.finalWeights[q]), kMaxWeights, "weights");
        // The set number is below kCanEnd, so OR-ing in the flag cannot alter it.
        states[q].reads = static_cast<uint16_t>(sets.of(nextBytes[q], kMaxSets, "byte sets") | (canEnd[q] ? kCanEnd : 0));
        for (uint32_t a = source.arcBegin[q]; a < source.arcBegin[q + 1]; ++a) {
            const SourceArc& arc = source.arcs[a];
            arcs[a] = {static_cast<uint32_t>(arc.next), static_cast<uint8_t>(arc.ilabel), static_cast<uint8_t>(arc.olabel),
                       weights.of(bitsOf(arc.weight), kMaxWeights, "weights")};
        }
    }
    // The sentinel: offset m closes the last state's range, and its weight and set indexes are 0.
    states[n] = {static_cast<uint32_t>(m), 0, 0};
    // The sentinel's weight index must be valid in an image without states.
    if (n == 0) weights.of(bitsOf(kInfinity), kMaxWeights, "weights");

    Block block = allocate(static_cast<std::size_t>(imageBytes(n, m, sets.order().size(), weights.order().size())));
    unsigned char* at = block.data.get();
    Header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.start = static_cast<int32_t>(source.start);
    header.stateCount = static_cast<uint32_t>(n);
    header.arcCount = static_cast<uint32_t>(m);
    header.setCount = static_cast<uint32_t>(sets.order().size());
    header.weightCount = static_cast<uint32_t>(weights.order().size());
    header.flags = inputSorted ? kInputSorted : 0;
    header.properties = source.properties;
    // The cursor always advances, but memcpy is skipped for zero bytes because an empty vector's
    // data() may be null.
    const auto put = [&at](const void* from, std::size_t bytes) {
        if (bytes > 0) std::memcpy(at, from, bytes);
        at += bytes;
    };
    // The order must match imageBytes and view: header, states with sentinel, arcs, sets, weights.
    put(&header, sizeof header);
    put(states.data(), states.size() * sizeof(State));
    put(arcs.data(), arcs.size() * sizeof(Arc));
    for (const Bytes& set : sets.order()) put(set.data(), sizeof(ByteSet));
    for (const uint32_t bits : weights.order()) put(&bits, sizeof bits);
    return block;
}

// Unsigned arithmetic throughout: a damaged block wraps around instead of overflowing.
void pack(Block& block) {
    Header header;
    // A block whose size does not match its counts is left as it is.
    if (!sizedHeader(block, header)) return;
    const uint64_t n = header.stateCount, m = header.arcCount;
    auto* states = reinterpret_cast<State*>(block.data.get() + sizeof(Header));
    auto* arcs = reinterpret_cast<Arc*>(states + n + 1);
    // The whole offset table is checked before anything is written, so pack either rewrites the
    // block completely or leaves it untouched.
    for (uint64_t q = 0; q <= n; ++q) {
        if ((q > 0 && states[q - 1].arcBegin > states[q].arcBegin) || states[q].arcBegin > m) return;
    }
    for (uint64_t q = 0; q < n; ++q) {
        // Each next becomes next − q modulo 2^32. From state 5, an arc to 7 stores 2 and an arc to
        // 3 stores 0xFFFFFFFE; unpack adds 5 back to give 7 and 3.
        for (uint32_t a = states[q].arcBegin; a < states[q + 1].arcBegin; ++a) arcs[a].next -= static_cast<uint32_t>(q);
    }
    // Runs downward so each subtraction still sees its neighbour's absolute offset: 0, 3, 3, 7
    // become 0, 3, 0, 4, and state 0 keeps its absolute offset.
    for (uint64_t q = n; q > 0; --q) states[q].arcBegin -= states[q - 1].arcBegin;
}

void unpack(Block& block) {
    Header header;
    if (!sizedHeader(block, header)) return;
    const uint64_t n = header.stateCount, m = header.arcCount;
    auto* states = reinterpret_cast<State*>(block.data.get() + sizeof(Header));
    auto* arcs = reinterpret_cast<Arc*>(states + n + 1);
    bool ordered = states[0].arcBegin <= m;
    for (uint64_t q = 1; q <= n; ++q) {
        // A forward running sum turns 0, 3, 0, 4 back into 0, 3, 3, 7; `ordered` records whether
        // the offsets ascend and stay within m.
        states[q].arcBegin += states[q - 1].arcBegin;
        ordered = ordered && states[q - 1].arcBegin <= states[q].arcBegin && states[q].arcBegin <= m;
    }
    // Out of order, the arcs cannot be assigned to their states; check refuses the block anyway.
    if (!ordered) return;
    // Reached only with ascending offsets within m, so every arc index here lies inside the block.
    for (uint64_t q = 0; q < n; ++q) {
        for (uint32_t a = states[q].arcBegin; a < states[q + 1].arcBegin; ++a) arcs[a].next += static_cast<uint32_t>(q);
    }
}

bool check(const Block& block, std::string& error) {
    Header header;
    // The magic is compared before the size, so a block of another kind gets its own message.
    if (!block.data || block.bytes < sizeof(Header) ||
        std::memcmp(block.data.get(), kMagic, sizeof kMagic) != 0) {
        error = "not a grammar image";
        return false;
    }
    if (!sizedHeader(block, header)) {
        error = "size does not match the counts";
        return false;
    }
    const uint64_t n = header.stateCount, m = header.arcCount, k = header.setCount, w = header.weightCount;
    if (n >= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) || header.start < -1 ||
        header.start >= static_cast<int64_t>(n) || k > kMaxSets || w > kMaxWeights) {
        error = "counts or start state out of range";
        return false;
    }
    // Taken only once the size matches the counts, so every part view points to lies inside the
    // block.
    const View v = view(block);
    // Every numbered weight is checked, including any that no state or arc refers to.
    for (uint64_t i = 0; i < w; ++i) {
        if (badWeight(v.weights[i])) {
            error = "bad weight " + std::to_string(i);
            return false;
        }
    }
    const bool sorted = v.inputSorted();
    // With the per-state bounds below, this makes the offsets run from 0 to m without leaving an
    // arc outside a state.
    if (v.states[0].arcBegin != 0 || v.states[n].arcBegin != m) {
        error = "arcs not covered by the states";
        return false;
    }
    for (uint64_t q = 0; q < n; ++q) {
        const State& st = v.states[q];
        const uint32_t end = v.states[q + 1].arcBegin;
        // Bounded by the arc count here, before any arc is read: a later state's offset would refuse the
        // block anyway, but only after this state's arcs had been read beyond the end.
        if (st.arcBegin > end || end > m || st.finalWeight >= w || static_cast<uint64_t>(st.reads & ~kCanEnd) >= k) {
            error = "bad state " + std::to_string(q);
            return false;
        }
        for (uint32_t a = st.arcBegin; a < end; ++a) {
            const Arc& arc = v.arcs[a];
            if (arc.next >= n || arc.weight >= w) {
                error = "bad arc " + std::to_string(a);
                return false;
            }
            // The engine finds the arcs that read a byte by binary search when they are sorted.
            if (sorted && a > st.arcBegin && v.arcs[a - 1].ilabel > arc.ilabel) {
                error = "arcs of state " + std::to_string(q) + " out of order";
                return false;
            }
        }
    }
    return true;
}

View view(const Block& checked) {
    const unsigned char* base = checked.data.get();
    View v;
    // Each part starts right after the previous one; the arcs come after stateCount + 1 states.
    v.header = reinterpret_cast<const Header*>(base);
    v.states = reinterpret_cast<const State*>(base + sizeof(Header));
    v.arcs = reinterpret_cast<const Arc*>(v.states + v.header->stateCount + 1);
    v.sets = reinterpret_cast<const ByteSet*>(v.arcs + v.header->arcCount);
    v.weights = reinterpret_cast<const float*>(v.sets + v.header->setCount);
    return v;
}

}  // namespace textnorm::fst::image
