#pragma once

// A grammar in the form the engine reads it: one block of memory holding a header, the states, the
// arcs, the sets of bytes a state can read next and the weights, used in place. The grammar compiler
// builds it at build time and the program carries it compressed; load_gz builds it from an archive.
// Both go through build(), so a grammar reads the same whichever way it came. Kept small, since a
// first request pays for every page of its language's grammars. Plain C++17, no OpenFst: the compiler
// includes it too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace textnorm::fst::image {

inline constexpr char kMagic[8] = {'T', 'N', 'G', 'R', 'A', 'M', 'v', '1'};

// Arcs of every state ascend by input label: input-free arcs come first and a byte's arcs can be
// found by binary search.
inline constexpr uint32_t kInputSorted = 1;
// In State::reads: a path that reads nothing more reaches a final state.
inline constexpr uint16_t kCanEnd = 0x8000;
// Weights and byte sets are numbered in 16 bits (one bit of State::reads marks kCanEnd).
inline constexpr std::size_t kMaxWeights = 0x10000;
inline constexpr std::size_t kMaxSets = kCanEnd;

struct Header {
    char magic[8];
    int32_t start;  // -1: no start state
    uint32_t stateCount;
    uint32_t arcCount;
    uint32_t setCount;
    uint32_t weightCount;
    uint32_t flags;
    uint64_t properties;  // as stored in the archive, never recomputed
    uint64_t reserved;
};

// stateCount + 1 of them: the last only marks where the arcs end.
struct State {
    uint32_t arcBegin;
    uint16_t finalWeight;  // index of the weight; +infinity: not final
    uint16_t reads;        // index of the set of bytes a path from here can read next, | kCanEnd
};

struct Arc {
    uint32_t next;
    uint8_t ilabel;
    uint8_t olabel;
    uint16_t weight;  // index of the weight
};

struct ByteSet {
    uint64_t words[4];
};

static_assert(sizeof(Header) == 48 && sizeof(State) == 8 && sizeof(Arc) == 8 && sizeof(ByteSet) == 32,
              "the image layout is part of the program's data");

// An arc as a grammar says it.
struct SourceArc {
    int32_t ilabel;
    int32_t olabel;
    float weight;
    int32_t next;
};

// What a grammar says: states in order, each with its final weight and its arcs in file order.
struct Source {
    int64_t start = -1;
    uint64_t properties = 0;
    std::vector<float> finalWeights;  // one per state; +infinity: not final
    std::vector<uint32_t> arcBegin;   // one per state and one more: state q owns arcs [arcBegin[q], arcBegin[q + 1])
    std::vector<SourceArc> arcs;
};

// A grammar the image cannot hold: more distinct weights or byte sets than it numbers.
class TooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Gives back the memory of a block: mapped pages, or (mappedBytes 0) an array from new[].
struct Release {
    std::size_t mappedBytes = 0;
    void operator()(unsigned char* data) const;
};

// One image. Its memory holds objects of any type that fits it, suitably aligned.
struct Block {
    std::unique_ptr<unsigned char[], Release> data;
    std::size_t bytes = 0;
};

// The image of a grammar whose labels are bytes (0 to 255) and whose next states exist; throws
// std::invalid_argument when they are not, TooLarge when the grammar does not fit the numbering.
Block build(const Source& source);

// Room for an image of `bytes` bytes, not cleared. A large image goes on huge pages where the system
// offers them on request: a first request pays for every fresh page it touches, and a 4 KB page costs
// as much to fault in as a 2 MB one.
Block allocate(std::size_t bytes);

// The form an image is stored in, compressed: the same block with each state's arc offset and each
// arc's next state written relative to their neighbours, which compresses far better. unpack undoes
// pack in place; on a damaged block it gives garbage that check then refuses, never a fault.
void pack(Block& block);
void unpack(Block& block);

// Whether the block has the structure the engine relies on (every index in range, arcs in order when
// the header says so, weights neither NaN nor -infinity); the reason when not.
bool check(const Block& block, std::string& error);

// The parts of a checked image.
struct View {
    const Header* header = nullptr;
    const State* states = nullptr;
    const Arc* arcs = nullptr;
    const ByteSet* sets = nullptr;
    const float* weights = nullptr;

    uint32_t stateCount() const { return header->stateCount; }
    bool inputSorted() const { return (header->flags & kInputSorted) != 0; }
    // Whether a path from q can go on: read `label` next, or (label < 0) end here.
    bool alive(uint32_t q, int label) const {
        const uint16_t reads = states[q].reads;
        if (label < 0) return (reads & kCanEnd) != 0;
        const uint64_t word = sets[reads & ~kCanEnd].words[static_cast<unsigned>(label) >> 6];
        return (word >> (static_cast<unsigned>(label) & 63)) & 1;
    }
};
View view(const Block& checked);

}  // namespace textnorm::fst::image
